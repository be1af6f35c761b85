// The official OpenAI client uploads files through Node.js 20's global File.
// Debian 12's Node.js 18 has the same class, in node:buffer only; loaded
// first, this module makes it global there and changes nothing on Node.js 20.
import { File } from 'node:buffer';

if (typeof globalThis.File === 'undefined') globalThis.File = File;
