// In the test page: PixiJS's spritesheet loader loads page 0's JSON, and
// with it every page its related_multi_packs names; each frame is then
// looked up by its key alone and drawn into a render texture.
"use strict";
window.drawFrames = async ({ pages, keys }) => {
  const app = new PIXI.Application();
  await app.init({ preference: "webgl", width: 1, height: 1, backgroundAlpha: 0, antialias: false,
                   resolution: 1, autoStart: false });
  const renderer = app.renderer;
  const sheet = await PIXI.Assets.load({ src: pages[0].json,
                                         data: { textureOptions: { scaleMode: "nearest" } } });
  const sheets = [sheet, ...(sheet.linkedSheets || [])];
  const result = {
    renderer: renderer.name,
    pages: sheets.length,
    textures: sheets.reduce((n, s) => n + Object.keys(s.textures).length, 0),
    frames: [],
  };
  for (const key of keys) {
    const texture = PIXI.Assets.cache.has(key) ? PIXI.Assets.get(key) : null;
    if (!texture) {
      result.frames.push(null);
      continue;
    }
    const w = texture.width;
    const h = texture.height;
    const target = PIXI.RenderTexture.create({ width: w + 2, height: h + 2, scaleMode: "nearest" });
    const sprite = new PIXI.Sprite(texture);
    sprite.position.set(1, 1);
    renderer.render({ container: sprite, target, clear: true, clearColor: [0, 0, 0, 0] });
    result.frames.push(framePixels(w, h, renderer.extract.pixels(target).pixels));
    sprite.destroy();
    target.destroy(true);
  }
  app.destroy();
  return result;
};
