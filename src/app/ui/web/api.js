// Requests to the server with the API key, when it asks for one. The key is
// asked for once and kept for this browser session only (sessionStorage).

const KEY = 'orvella.apiKey';
let asking = null;  // the prompt on show, shared by every request that met a 401

function headers() {
  const key = sessionStorage.getItem(KEY);
  return key ? { Authorization: `Bearer ${key}` } : {};
}

// Shows the key dialog; resolves once a key was entered.
function askForKey(wrong) {
  if (asking) return asking;
  const dialog = document.getElementById('key-dialog');
  const input = document.getElementById('key-input');
  document.getElementById('key-wrong').hidden = !wrong;
  input.value = '';
  asking = new Promise((resolve) => {
    const form = document.getElementById('key-form');
    form.onsubmit = (event) => {
      event.preventDefault();
      const key = input.value.trim();
      if (key === '') return;
      sessionStorage.setItem(KEY, key);
      dialog.close();
      asking = null;
      resolve();
    };
  });
  dialog.showModal();
  input.focus();
  return asking;
}

// fetch() that asks for the key on 401 and tries again with it.
export async function call(url, options = {}) {
  for (;;) {
    const answer = await fetch(url, { ...options, headers: { ...(options.headers || {}), ...headers() } });
    if (answer.status !== 401) return answer;
    await askForKey(sessionStorage.getItem(KEY) !== null);
  }
}

// Sends a form with upload progress (only XMLHttpRequest reports it);
// resolves with { status, statusText, body }.
export async function send(url, fields, onProgress) {
  for (;;) {
    const answer = await new Promise((resolve, reject) => {
      const form = new FormData();
      for (const [name, value, fileName] of fields) {
        if (fileName === undefined) form.append(name, value);
        else form.append(name, value, fileName);
      }
      const xhr = new XMLHttpRequest();
      xhr.open('POST', url);
      for (const [name, value] of Object.entries(headers())) xhr.setRequestHeader(name, value);
      xhr.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable && onProgress) onProgress(event.loaded / event.total);
      });
      xhr.addEventListener('load', () => resolve({ status: xhr.status, statusText: xhr.statusText, body: xhr.responseText }));
      xhr.addEventListener('error', () => reject(new Error('The server could not be reached.')));
      xhr.send(form);
    });
    if (answer.status !== 401) return answer;
    await askForKey(sessionStorage.getItem(KEY) !== null);
  }
}

// Server-sent events read through fetch (EventSource cannot send the key).
// onEvent(name, data) for each; resolves when the stream ends.
export async function follow(url, onEvent, signal) {
  const answer = await call(url, { signal, headers: { Accept: 'text/event-stream' } });
  if (!answer.ok) throw Object.assign(new Error(`${answer.status}`), { status: answer.status });
  const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += value;
    let end;
    while ((end = buffered.indexOf('\n\n')) >= 0) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      let name = 'message';
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith('event:')) name = line.slice(6).trim();
        else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      if (data.length > 0) onEvent(name, JSON.parse(data.join('\n')));
    }
  }
}

// The server's own words for a failed answer.
export function errorMessage({ status, statusText, body }) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && parsed.error && typeof parsed.error.message === 'string') return parsed.error.message;
    if (parsed && typeof parsed.message === 'string' && parsed.message !== '') return parsed.message;
  } catch {
    // not JSON: some refusals are plain text
  }
  const text = (body || '').trim();
  return text !== '' ? text : `${status} ${statusText || ''}`.trim();
}
