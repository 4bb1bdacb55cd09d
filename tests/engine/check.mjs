// Loads sprite sheets in headless Chromium with two game engines' own
// loaders, PixiJS (pixi-draw.js) and Phaser (phaser-draw.js), draws every
// frame through WebGL, reads the pixels back and compares them with the same
// frame cut from a plain strip by the project's decoder (frame_rgba).
//
//   node check.mjs NPM_DIR FRAME_RGBA CASES.json
//
// NPM_DIR holds the node_modules that `npm ci` made from package-lock.json
// beside this file. CASES.json is a list of
//   {"name": ..., "json": "/abs/NAME_spinning.json" (page 0), "key": NAME,
//    "frames": N, "strip": "/abs/strip.png", "pages": P}
// Frame k of the sheet is looked up by its key alone (NAME_00, NAME_01, ...);
// frame k of the strip is its k-th band.
//
// The comparison. WebGL draws premultiplied colour, and both engines read
// it back premultiplied, so the strip's straight pixels are premultiplied
// here too: opaque pixels must match exactly, transparent ones must read
// back as (0, 0, 0, 0), and partly transparent ones must have the exact alpha
// and each colour within 1 of round(c * a / 255) (a browser rounds its own
// premultiplication; SwiftShader here matches exactly). The textures sample
// nearest, the sprite is drawn at scale 1 at the integer position (1, 1) of
// a target one pixel larger on every side, and that ring must stay
// transparent: no filtering and no neighbouring frame can reach the pixels
// compared.
//
// Silent on success; every mismatch goes to standard error, exit status 1.
// VELKORI_ENGINE_VERBOSE=1 prints what ran and how many pixels of each kind
// were compared.
import { execFileSync } from "node:child_process";
import { readFileSync, realpathSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [npmDir, frameRgba, casesFile] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(path.resolve(npmDir), "package.json"));
const { chromium } = require("playwright-core");
const modules = path.join(npmDir, "node_modules");
const clients = [
  { id: "pixi", name: "PixiJS", library: path.join(modules, "pixi.js/dist/pixi.min.js") },
  { id: "phaser", name: "Phaser", library: path.join(modules, "phaser/dist/phaser.min.js") },
];
const cases = JSON.parse(readFileSync(casesFile, "utf8"));
const verbose = process.env.VELKORI_ENGINE_VERBOSE === "1";
const failures = [];
const fail = (text) => failures.push(text);

// The Chromium on PATH (or $CHROMIUM), never a browser of Playwright's own.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        return realpathSync(path.join(dir || ".", name));
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("no chromium on PATH");
}

// Frame keys as the sheets name them: NAME_ and the index, zero-padded to
// at least two digits and to the digits of the last index.
function frameKey(name, k, frames) {
  const digits = Math.max(2, String(frames - 1).length);
  return `${name}_${String(k).padStart(digits, "0")}`;
}

// Page 0's JSON and those its related_multi_packs names, each with the
// picture its meta.image names.
function sheetPages(json) {
  const first = JSON.parse(readFileSync(json, "utf8"));
  const names = [path.basename(json), ...(first.meta.related_multi_packs || [])];
  return names.map((name) => {
    const file = path.join(path.dirname(json), name);
    const image = JSON.parse(readFileSync(file, "utf8")).meta.image;
    return { json: file, png: path.join(path.dirname(file), image) };
  });
}

function stripFrame(strip, frames, k) {
  const [w, h] = execFileSync(frameRgba, [strip], { encoding: "utf8" }).trim().split(" ").map(Number);
  const fh = h / frames;
  const bytes = execFileSync(frameRgba, [strip, "0", String(k * fh), String(w), String(fh)], {
    maxBuffer: 1 << 30,
  });
  return { w, h: fh, bytes };
}

// Compares one drawn frame with the strip's; returns counts of the pixels
// compared by kind, and reports the first few mismatches.
function compare(label, drawn, want) {
  const counts = { opaque: 0, partial: 0, clear: 0 };
  if (drawn.w !== want.w || drawn.h !== want.h) {
    fail(`${label}: the engine's frame is ${drawn.w} x ${drawn.h}, the strip's ${want.w} x ${want.h}`);
    return counts;
  }
  const got = Buffer.from(drawn.pixels, "base64");
  const W = drawn.width;
  let bad = 0;
  const report = (x, y, g, w) => {
    if (bad++ < 3) fail(`${label}: pixel (${x}, ${y}) drawn as ${g.join(",")}, want ${w.join(",")}`);
  };
  for (let y = -1; y <= want.h; ++y) {
    for (let x = -1; x <= want.w; ++x) {
      const o = ((y + 1) * W + (x + 1)) * 4;
      const g = [...got.subarray(o, o + 4)];
      const inside = x >= 0 && y >= 0 && x < want.w && y < want.h;
      if (!inside) {
        if (g.some((v) => v !== 0)) report(x, y, g, [0, 0, 0, 0]);
        continue;
      }
      const i = (y * want.w + x) * 4;
      const [r, gr, b, a] = want.bytes.subarray(i, i + 4);
      if (a === 255) {
        ++counts.opaque;
        if (g[0] !== r || g[1] !== gr || g[2] !== b || g[3] !== 255) report(x, y, g, [r, gr, b, a]);
      } else if (a === 0) {
        ++counts.clear;
        if (g.some((v) => v !== 0)) report(x, y, g, [0, 0, 0, 0]);
      } else {
        ++counts.partial;
        const pm = [r, gr, b].map((c) => Math.round((c * a) / 255));
        if (g[3] !== a || pm.some((c, j) => Math.abs(g[j] - c) > 1)) report(x, y, g, [...pm, a]);
      }
    }
  }
  if (bad > 3) fail(`${label}: ${bad} pixels differ in all`);
  return counts;
}

// One case with one client, in a fresh page.
async function check(page, origin, client, c) {
  await page.goto(`${origin}/engine/${client.id}/`);
  const keys = Array.from({ length: c.frames }, (_, k) => frameKey(c.key, k, c.frames));
  const pages = sheetPages(c.json).map((p) => ({ json: origin + p.json, png: origin + p.png }));
  const result = await page.evaluate((arg) => window.drawFrames(arg), { pages, keys });
  const name = `${client.name}, ${c.name}`;
  if (result.renderer !== "webgl") fail(`${name}: drawn with ${result.renderer}, not WebGL`);
  if (result.pages !== c.pages) fail(`${name}: the loader found ${result.pages} pages, want ${c.pages}`);
  if (result.textures !== c.frames) fail(`${name}: the loader made ${result.textures} frames, want ${c.frames}`);
  const total = { opaque: 0, partial: 0, clear: 0 };
  result.frames.forEach((drawn, k) => {
    const label = `${name}: ${keys[k]}`;
    if (!drawn) {
      fail(`${label}: no such frame after loading ${path.basename(c.json)}`);
      return;
    }
    const counts = compare(label, drawn, stripFrame(c.strip, c.frames, k));
    for (const kind in total) total[kind] += counts[kind];
  });
  if (verbose) {
    console.log(`${name}: ${result.pages} pages, ${c.frames} frames; ${total.opaque} opaque, ` +
                `${total.partial} partly and ${total.clear} fully transparent pixels compared`);
  }
}

const launchArgs = [
  "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
  // WebGL without a GPU: ANGLE on SwiftShader, asked for by name.
  "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
];
const browser = await chromium.launch({ executablePath: chromiumPath(), args: launchArgs });
try {
  const origin = "http://sheets.localhost";
  const page = await browser.newPage();
  page.on("pageerror", (e) => fail(`page error: ${e.message}`));
  // Every request is answered here, from the files the cases name; nothing
  // reaches a network.
  const folders = new Set(cases.map((c) => path.dirname(c.json)));
  // /engine/ID/ is a client's page, which loads its library and its
  // drawing script (ID-draw.js) beside the shared page.js.
  const engine = new Map();
  engine.set("/engine/page.js", path.join(here, "page.js"));
  for (const client of clients) {
    engine.set(`/engine/${client.id}/library.js`, client.library);
    engine.set(`/engine/${client.id}/draw.js`, path.join(here, `${client.id}-draw.js`));
  }
  const html = '<!DOCTYPE html><script src="library.js"></script><script src="../page.js"></script>' +
               '<script src="draw.js"></script>';
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    const file = decodeURIComponent(url.pathname);
    if (url.origin === origin) {
      if (clients.some((client) => file === `/engine/${client.id}/`)) {
        return route.fulfill({ contentType: "text/html", body: html });
      }
      if (engine.has(file)) return route.fulfill({ path: engine.get(file) });
      if (file === "/favicon.ico") return route.fulfill({ status: 404 });
      if (folders.has(path.dirname(file))) return route.fulfill({ path: file });
    }
    fail(`the page asked for ${url.href}`);
    return route.abort();
  });
  for (const client of clients) {
    for (const c of cases) await check(page, origin, client, c);
  }
} finally {
  await browser.close();
}
if (failures.length) {
  for (const f of failures) console.error(`check-engine: ${f}`);
  process.exit(1);
}
