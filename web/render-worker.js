// Renders the song in the background: loads the WebAssembly engine, renders
// the whole song and posts the progress and every finished stretch of frames
// to the page as it goes.
'use strict';
importScripts('corvanelle.js');

CorvanelleModule({
  onProgress(percent) {
    postMessage({ type: 'progress', percent });
  },
  onFrames(frames, first) {
    postMessage({ type: 'frames', first, frames }, [frames.buffer]);
  },
}).then((engine) => {
  if (engine._corvanelle_load() !== 0) {
    postMessage({ type: 'error', message: 'the embedded song does not load' });
    return;
  }
  const texts = [];
  for (let id = 0; id <= 9; ++id) texts.push(engine.UTF8ToString(engine._corvanelle_text(id)));
  const headerAt = engine._corvanelle_wav_header();
  postMessage({
    type: 'ready',
    texts,
    totalFrames: engine._corvanelle_total_frames() >>> 0,
    wavFrames: engine._corvanelle_wav_frames() >>> 0,
    header: engine.HEAPU8.slice(headerAt, headerAt + 44),
  });
  const start = performance.now();
  engine._corvanelle_render();
  postMessage({ type: 'done', seconds: (performance.now() - start) / 1000 });
}, (error) => {
  postMessage({ type: 'error', message: String(error) });
});
