// The jobs this browser started, newest first, kept in localStorage.

const KEY = 'orvella.jobs';

export function listJobs() {
  try {
    const jobs = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(jobs) ? jobs : [];
  } catch {
    return [];
  }
}

function save(jobs) {
  localStorage.setItem(KEY, JSON.stringify(jobs.slice(0, 50)));
}

export function rememberJob(job) {
  save([job, ...listJobs().filter((j) => j.id !== job.id)]);
}

export function updateJob(id, change) {
  save(listJobs().map((j) => (j.id === id ? { ...j, ...change } : j)));
}

export function forgetJob(id) {
  save(listJobs().filter((j) => j.id !== id));
}
