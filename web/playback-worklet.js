// Plays the rendered frames in order, once, from the first to the last of the
// song. Frames arrive from the page as they are rendered; when the next frame
// has not arrived yet, the output is silent and the position waits for it,
// so nothing unrendered is ever played. Reports the position in frames.
'use strict';

class CorvanellePlayback extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.totalFrames = options.processorOptions.totalFrames;
    this.queue = [];  // interleaved stereo chunks, in order
    this.offset = 0;  // frames of queue[0] already played
    this.played = 0;
    this.reported = -1;
    this.port.onmessage = (event) => this.queue.push(event.data);
  }

  process(inputs, outputs) {
    const [left, right] = outputs[0];
    let at = 0;
    while (at < left.length && this.played < this.totalFrames && this.queue.length > 0) {
      const chunk = this.queue[0];
      const n = Math.min(chunk.length / 2 - this.offset, left.length - at, this.totalFrames - this.played);
      for (let k = 0; k < n; ++k) {
        left[at + k] = chunk[2 * (this.offset + k)];
        right[at + k] = chunk[2 * (this.offset + k) + 1];
      }
      at += n;
      this.offset += n;
      this.played += n;
      if (2 * this.offset >= chunk.length) {
        this.queue.shift();
        this.offset = 0;
      }
    }
    // About every 300 ms, and at the end.
    if (this.played - this.reported >= 13230 || (this.played === this.totalFrames && this.reported !== this.played)) {
      this.reported = this.played;
      this.port.postMessage({ played: this.played });
    }
    return this.played < this.totalFrames;
  }
}

registerProcessor('corvanelle-playback', CorvanellePlayback);
