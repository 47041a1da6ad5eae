// Renders the phone app's icons from the project's app-icon artwork (ui/art) with rsvg-convert:
// the home-screen sizes, a maskable variant on a full-bleed ground, and the touch icon.
// Run with `npm run icons` after the artwork changes; the outputs are committed.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const source = join(root, '..', 'ui', 'art', 'korvane-app-icon-v1.svg');
const out = join(root, 'public', 'icons');

function render(svgPath, size, name) {
  execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', join(out, name), svgPath]);
}

for (const size of [192, 512]) render(source, size, `icon-${size}.png`);
render(source, 180, 'apple-touch-icon.png');

// Maskable: the drawing shrunk into the safe zone (80 %) over a ground that fills the square.
const svg = readFileSync(source, 'utf8');
const inner = svg.replace(/^<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '');
const maskable = `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
<rect width="1024" height="1024" fill="#0d1620"/>
<g transform="translate(102.4 102.4) scale(0.8)">${inner}</g></svg>`;
const dir = mkdtempSync(join(tmpdir(), 'korvane-icons-'));
try {
  const path = join(dir, 'maskable.svg');
  writeFileSync(path, maskable);
  render(path, 512, 'icon-maskable-512.png');
} finally {
  rmSync(dir, { recursive: true, force: true });
}
