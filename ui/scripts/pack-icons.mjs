// Builds the desktop bundle icons in <repo>/icons from art/korvane-app-icon-v1.svg:
// PNGs at 32, 128 and 256 pixels, an ICO and an ICNS, both holding PNG-encoded images.
// Run with `npm run icons` after changing the app icon drawing; the outputs are committed.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const source = join(ui, 'art', 'korvane-app-icon-v1.svg');
const out = join(ui, '..', 'icons');
const work = mkdtempSync(join(tmpdir(), 'korvane-icons-'));

function png(size) {
  const file = join(work, `${size}.png`);
  execFileSync('rsvg-convert', ['--format=png', `--width=${size}`, `--height=${size}`, '--output', file, source]);
  return readFileSync(file);
}

/** ICO container: a 6-byte header, one 16-byte entry per image, then the PNG data. */
export function packIco(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(data.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.data)]);
}

/** ICNS container: "icns" + total length, then typed elements (type, length incl. header, data). */
export function packIcns(elements) {
  const parts = elements.map(({ type, data }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

try {
  mkdirSync(out, { recursive: true });
  const sizes = Object.fromEntries([16, 32, 48, 64, 128, 256, 512, 1024].map((s) => [s, png(s)]));
  writeFileSync(join(out, '32x32.png'), sizes[32]);
  writeFileSync(join(out, '128x128.png'), sizes[128]);
  writeFileSync(join(out, '128x128@2x.png'), sizes[256]);
  writeFileSync(join(out, 'icon.ico'), packIco([16, 32, 48, 256].map((size) => ({ size, data: sizes[size] }))));
  writeFileSync(
    join(out, 'icon.icns'),
    packIcns([
      { type: 'icp4', data: sizes[16] },
      { type: 'icp5', data: sizes[32] },
      { type: 'icp6', data: sizes[64] },
      { type: 'ic07', data: sizes[128] },
      { type: 'ic08', data: sizes[256] },
      { type: 'ic09', data: sizes[512] },
      { type: 'ic10', data: sizes[1024] },
    ]),
  );
  console.log(`icons written to ${out}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
