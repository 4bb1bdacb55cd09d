// In the test page: Phaser loads every page as an atlas of its own
// (load.atlas with the page's picture and JSON, as Phaser's users load
// pages; it does not follow related_multi_packs); each frame is drawn on
// the game's canvas, sized to it, and read back from the drawing buffer.
"use strict";
window.drawFrames = async ({ pages, keys }) => {
  const scene = await new Promise((resolve, reject) => {
    new Phaser.Game({
      type: Phaser.WEBGL, width: 1, height: 1, transparent: true, pixelArt: true, banner: false,
      audio: { noAudio: true }, render: { preserveDrawingBuffer: true, antialias: false },
      scene: {
        preload() {
          this.load.on("loaderror", (file) => reject(new Error(`Phaser cannot load ${file.src}`)));
          pages.forEach((page, n) => this.load.atlas(`page${n}`, page.png, page.json));
        },
        create() {
          resolve(this);
        },
      },
    });
  });
  const game = scene.game;
  const gl = game.renderer.gl;
  game.loop.sleep();  // frames are drawn one at a time below
  const atlases = pages.map((_, n) => scene.textures.get(`page${n}`));
  const result = {
    renderer: game.renderer.type === Phaser.WEBGL ? "webgl" : "canvas",
    pages: atlases.length,
    textures: atlases.reduce((n, atlas) => n + atlas.getFrameNames().length, 0),
    frames: [],
  };
  for (const key of keys) {
    const atlas = atlases.find((a) => a.has(key));
    if (!atlas) {
      result.frames.push(null);
      continue;
    }
    const frame = atlas.get(key);
    const w = frame.width;
    const h = frame.height;
    game.scale.resize(w + 2, h + 2);
    const image = scene.add.image(1, 1, atlas.key, key).setOrigin(0, 0);
    game.step(performance.now(), 16);
    // The drawing buffer's rows come bottom first.
    const stride = (w + 2) * 4;
    const up = new Uint8Array(stride * (h + 2));
    gl.readPixels(0, 0, w + 2, h + 2, gl.RGBA, gl.UNSIGNED_BYTE, up);
    const down = new Uint8Array(up.length);
    for (let y = 0; y < h + 2; ++y) down.set(up.subarray((h + 1 - y) * stride, (h + 2 - y) * stride), y * stride);
    result.frames.push(framePixels(w, h, down));
    image.destroy();
  }
  game.destroy(true);
  return result;
};
