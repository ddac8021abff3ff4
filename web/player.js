// The player's window in a page: the information text, the render and play
// bars, the status line with the player's own texts, and the two commands.
// F6 plays through Web Audio, at the earliest eight seconds after the page
// started; F7 offers the WAV file once rendering has finished, byte for byte
// the file the native players write. Once one command is accepted, both
// keys are ignored for the rest of the visit.
'use strict';

const kHoldOffMs = 8000;  // playback starts this long after the page at the earliest
const kPromptDelayMs = 10;
// Indexes of the texts the engine module provides (the shared player logic's).
const Text = {
  info: 0, precalculating: 1, stillPrecalculating: 2, playing: 3, writeQueued: 4,
  writing: 5, written: 6, writeFailed: 7, noAudio: 8, fileName: 9,
};

const startTick = performance.now();
const page = {
  info: document.getElementById('info'),
  renderBar: document.getElementById('render-bar'),
  playBar: document.getElementById('play-bar'),
  status: document.getElementById('status'),
};

let texts = null;
let state = 'idle';  // idle, playPending, playing, writeQueued, writing, written, failed
let statusKey = Text.precalculating;
let totalFrames = 0;
let wavFrames = 0;
let header = null;
let renderFinished = false;
const chunks = [];  // the rendered frames in order, interleaved stereo
let audio = null;  // the playback's context, set up at F6
let playback = null;  // the playback node, once playing

function setStatus(key, detail = '') {
  statusKey = key;
  page.status.textContent = texts ? texts[key] + detail : '';
}

const worker = new Worker('render-worker.js');
worker.onmessage = (event) => {
  const m = event.data;
  switch (m.type) {
    case 'ready':
      texts = m.texts;
      totalFrames = m.totalFrames;
      wavFrames = m.wavFrames;
      header = m.header;
      page.info.textContent = texts[Text.info];
      if (!page.status.textContent) setStatus(statusKey);
      break;
    case 'progress':
      page.renderBar.value = Math.min(m.percent, 100);
      break;
    case 'frames':
      if (playback) playback.port.postMessage(m.frames, [m.frames.buffer]);
      else chunks.push(m.frames);
      break;
    case 'done':
      renderFinished = true;
      page.renderBar.value = 100;
      document.body.dataset.renderSeconds = m.seconds.toFixed(2);
      if (state === 'writeQueued') writeWav();
      break;
    case 'error':
      page.status.textContent = m.message;
      break;
  }
};

function playCommand() {
  if (state !== 'idle') return;
  setStatus(Text.stillPrecalculating);
  state = 'playPending';
  // Web Audio starts only from a key press or a touch: set it up now, play later.
  try {
    const context = new AudioContext({ sampleRate: 44100 });
    audio = { context, ready: context.audioWorklet.addModule('playback-worklet.js') };
  } catch (error) {
    audio = { error };
  }
  const elapsed = performance.now() - startTick;
  setTimeout(timerFired, elapsed < kHoldOffMs ? kHoldOffMs - elapsed : kPromptDelayMs);
}

async function timerFired() {
  if (state !== 'playPending') return;
  try {
    if (audio.error) throw audio.error;
    await audio.ready;
    const node = new AudioWorkletNode(audio.context, 'corvanelle-playback', {
      numberOfInputs: 0,
      outputChannelCount: [2],
      processorOptions: { totalFrames },
    });
    node.port.onmessage = (event) => {
      page.playBar.value = Math.floor((event.data.played * 100) / totalFrames);
    };
    node.connect(audio.context.destination);
    await audio.context.resume();
    // Everything rendered so far, then each stretch as it comes. No file can
    // be written any more, so the frames move to the playback for good.
    for (const frames of chunks) node.port.postMessage(frames, [frames.buffer]);
    chunks.length = 0;
    playback = node;
  } catch (error) {
    // Nothing was played: both keys work again.
    setStatus(Text.noAudio, String(error && error.message ? error.message : error));
    state = 'idle';
    return;
  }
  setStatus(Text.playing);
  state = 'playing';
}

function saveCommand() {
  if (state !== 'idle') return;
  setStatus(Text.writeQueued);
  state = 'writeQueued';
  if (renderFinished) writeWav();
}

// The file is made once, from the header and the frames as rendered, and
// offered as a download under the player's file name.
function writeWav() {
  state = 'writing';
  setStatus(Text.writing);
  try {
    let frames = 0;
    for (const c of chunks) frames += c.length / 2;
    if (frames !== wavFrames) throw new Error(`${frames} frames rendered, ${wavFrames} expected`);
    const blob = new Blob([header, ...chunks], { type: 'audio/wav' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = texts[Text.fileName];
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 600000);
  } catch (error) {
    state = 'failed';
    setStatus(Text.writeFailed);
    console.error(error);
    return;
  }
  state = 'written';
  setStatus(Text.written);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'F6') {
    event.preventDefault();
    playCommand();
  } else if (event.key === 'F7') {
    event.preventDefault();
    saveCommand();
  }
});
document.getElementById('play-button').addEventListener('click', playCommand);
document.getElementById('save-button').addEventListener('click', saveCommand);
