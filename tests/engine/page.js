// In the test page, shared by the engines' drawing scripts: a frame drawn
// into a target one pixel larger on every side, handed back as
// {w, h, width, height, pixels (RGBA, premultiplied, top row first, base64)}.
"use strict";
window.framePixels = (w, h, pixels) => {
  let text = "";
  for (let i = 0; i < pixels.length; i += 0x8000) {
    text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
  }
  return { w, h, width: w + 2, height: h + 2, pixels: btoa(text) };
};
