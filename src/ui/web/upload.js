// Sends a recording to one of the server's upload endpoints.
// XMLHttpRequest rather than fetch: only it reports upload progress.

// Resolves with { status, body } once the server answered (any status);
// rejects with an Error when no answer came (the server is unreachable).
// onUploadProgress(fraction) runs while the file is sent; onUploaded() once
// the last byte left, when the server starts working.
export function upload(endpoint, fields, { onUploadProgress, onUploaded } = {}) {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    for (const [name, value, fileName] of fields) {
      if (fileName === undefined) form.append(name, value);
      else form.append(name, value, fileName);
    }
    const xhr = new XMLHttpRequest();
    xhr.open('POST', endpoint);
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable && onUploadProgress) onUploadProgress(event.loaded / event.total);
    });
    xhr.upload.addEventListener('load', () => onUploaded && onUploaded());
    xhr.addEventListener('load', () => resolve({ status: xhr.status, statusText: xhr.statusText, body: xhr.responseText }));
    xhr.addEventListener('error', () => reject(new Error('The server could not be reached.')));
    xhr.send(form);
  });
}

// The server's own words for a failed answer: the "message" of its JSON
// error body, else its plain-text body, else the status line.
export function errorMessage({ status, statusText, body }) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.message === 'string' && parsed.message !== '') return parsed.message;
  } catch {
    // not JSON: some refusals (a malformed form, say) are plain text
  }
  const text = (body || '').trim();
  if (text !== '') return text;
  return `${status} ${statusText}`.trim();
}
