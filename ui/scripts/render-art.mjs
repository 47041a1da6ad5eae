// Draws Korvane's artwork as SVG (art/*.svg) and rasterises it with rsvg-convert into
// src/assets/*.png at full size, plus the smaller copies the page draws, in src/assets/display/.
// Run with `npm run art` after changing a drawing; the outputs are committed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const artDir = join(root, 'art');
const assetDir = join(root, 'src', 'assets');
const displayDir = join(assetDir, 'display');

// The copies the page loads: twice the width each image is drawn at in the default window
// (sidebar logo ~182 CSS px, welcome banner ~530, companion 170), so that decoding at start
// costs a fraction of the full-size artwork. Each keeps its drawing's aspect ratio exactly.
// The app icon is not drawn by the page (the window icon comes from icons/), so it has none.
const displaySizes = {
  'korvane-puppy-logo-v1': [366, 122],
  'korvane-agent-puppy-v1': [1062, 354],
  'korvane-puppy-patrol-v1': [342, 228],
};

const C = {
  navy: '#13223a',
  ink: '#1b2d47',
  white: '#f5f8fc',
  shade: '#dfe8f2',
  blue: '#3b82e6',
  blueDark: '#2563c4',
  mint: '#77e4bc',
  mintDark: '#3fbf92',
  night: '#0d1620',
  panel: '#15222e',
  skin: '#f0c8a0',
  hair: '#2a1f1a',
};

const stroke = `stroke="${C.navy}" stroke-width="9" stroke-linejoin="round" stroke-linecap="round"`;

/** Side view of the robot puppy standing, facing right, in a 620 × 470 box. */
function puppySide() {
  return `
  <g>
    <ellipse cx="320" cy="448" rx="250" ry="16" fill="${C.navy}" opacity="0.18"/>
    <path d="M150 222 C 108 206, 90 166, 100 120" fill="none" stroke="${C.navy}" stroke-width="12" stroke-linecap="round"/>
    <circle cx="100" cy="110" r="16" fill="${C.mint}" ${stroke}/>
    <rect x="166" y="300" width="46" height="130" rx="21" fill="${C.shade}" ${stroke}/>
    <rect x="360" y="300" width="46" height="130" rx="21" fill="${C.shade}" ${stroke}/>
    <rect x="222" y="300" width="46" height="134" rx="21" fill="${C.white}" ${stroke}/>
    <rect x="414" y="300" width="46" height="134" rx="21" fill="${C.white}" ${stroke}/>
    <rect x="161" y="410" width="56" height="24" rx="11" fill="${C.blueDark}" ${stroke}/>
    <rect x="355" y="410" width="56" height="24" rx="11" fill="${C.blueDark}" ${stroke}/>
    <rect x="217" y="414" width="56" height="26" rx="12" fill="${C.blue}" ${stroke}/>
    <rect x="409" y="414" width="56" height="26" rx="12" fill="${C.blue}" ${stroke}/>
    <rect x="126" y="178" width="330" height="160" rx="74" fill="${C.white}" ${stroke}/>
    <path d="M186 226 H 336 A 34 34 0 0 1 336 294 H 186 A 34 34 0 0 1 186 226 Z" fill="${C.blue}"/>
    <path d="M304 234 L 332 245 V 264 C 332 279, 319 288, 304 294 C 289 288, 276 279, 276 264 V 245 Z" fill="${C.mint}" stroke="${C.navy}" stroke-width="6" stroke-linejoin="round"/>
    <path d="M293 263 L 301 272 L 316 255" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>
    <rect x="528" y="108" width="94" height="74" rx="32" fill="${C.white}" ${stroke}/>
    <path d="M480 40 V 16" stroke="${C.navy}" stroke-width="9" stroke-linecap="round"/>
    <circle cx="480" cy="13" r="11" fill="${C.mint}" ${stroke}/>
    <rect x="384" y="38" width="190" height="154" rx="68" fill="${C.white}" ${stroke}/>
    <ellipse cx="612" cy="124" rx="15" ry="12" fill="${C.navy}"/>
    <path d="M566 162 Q 584 172, 602 162" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round"/>
    <rect x="448" y="74" width="120" height="58" rx="29" fill="${C.navy}"/>
    <ellipse cx="488" cy="103" rx="12" ry="15" fill="${C.mint}"/>
    <ellipse cx="538" cy="103" rx="12" ry="15" fill="${C.mint}"/>
    <circle cx="492" cy="97" r="4.5" fill="${C.white}"/>
    <circle cx="542" cy="97" r="4.5" fill="${C.white}"/>
    <path d="M420 50 C 380 58, 372 126, 390 172 C 400 194, 428 188, 432 164 C 436 128, 440 92, 440 60 Z" fill="${C.blue}" ${stroke}/>
    <rect x="408" y="186" width="84" height="22" rx="11" fill="${C.mint}" ${stroke}/>
    <circle cx="470" cy="218" r="9" fill="${C.mintDark}" stroke="${C.navy}" stroke-width="6"/>
  </g>`;
}

/** Front view of the puppy's head in a 400 × 380 box. */
function puppyHead() {
  return `
  <g>
    <path d="M200 60 V 22" stroke="${C.navy}" stroke-width="12" stroke-linecap="round"/>
    <circle cx="200" cy="20" r="16" fill="${C.mint}" stroke="${C.navy}" stroke-width="11"/>
    <path d="M78 92 C 28 96, 10 190, 34 262 C 46 296, 88 290, 94 256 C 102 214, 106 150, 112 102 Z" fill="${C.blue}" stroke="${C.navy}" stroke-width="11" stroke-linejoin="round"/>
    <path d="M322 92 C 372 96, 390 190, 366 262 C 354 296, 312 290, 306 256 C 298 214, 294 150, 288 102 Z" fill="${C.blue}" stroke="${C.navy}" stroke-width="11" stroke-linejoin="round"/>
    <rect x="76" y="56" width="248" height="228" rx="96" fill="${C.white}" stroke="${C.navy}" stroke-width="11"/>
    <rect x="106" y="104" width="188" height="78" rx="38" fill="${C.navy}"/>
    <ellipse cx="160" cy="143" rx="17" ry="21" fill="${C.mint}"/>
    <ellipse cx="240" cy="143" rx="17" ry="21" fill="${C.mint}"/>
    <circle cx="165" cy="135" r="6" fill="${C.white}"/>
    <circle cx="245" cy="135" r="6" fill="${C.white}"/>
    <rect x="150" y="196" width="100" height="72" rx="34" fill="${C.shade}" stroke="${C.navy}" stroke-width="9"/>
    <ellipse cx="200" cy="214" rx="20" ry="13" fill="${C.navy}"/>
    <path d="M176 244 Q 200 260, 224 244" fill="none" stroke="${C.navy}" stroke-width="7" stroke-linecap="round"/>
    <rect x="120" y="286" width="160" height="28" rx="14" fill="${C.mint}" stroke="${C.navy}" stroke-width="9"/>
    <path d="M200 314 L 222 326 V 344 C 222 356, 212 364, 200 368 C 188 364, 178 356, 178 344 V 326 Z" fill="${C.mintDark}" stroke="${C.navy}" stroke-width="7" stroke-linejoin="round"/>
  </g>`;
}

/** The word KORVANE drawn with round strokes; each letter sits in a 100 × 140 cell. */
function wordmark(color) {
  const letters = {
    K: 'M0 0 V140 M86 0 L6 78 M34 52 L90 140',
    O: 'M50 0 C 10 0, 0 36, 0 70 C 0 104, 10 140, 50 140 C 90 140, 100 104, 100 70 C 100 36, 90 0, 50 0 Z',
    R: 'M0 140 V0 H52 C 98 0, 98 78, 52 78 H0 M48 78 L92 140',
    V: 'M0 0 L48 140 L96 0',
    A: 'M0 140 L48 0 L96 140 M20 92 H76',
    N: 'M0 140 V0 L88 140 V0',
    E: 'M84 0 H0 V140 H84 M0 70 H66',
  };
  let x = 0;
  const parts = [];
  for (const ch of 'KORVANE') {
    parts.push(`<path transform="translate(${x} 0)" d="${letters[ch]}"/>`);
    x += 136;
  }
  return `<g fill="none" stroke="${color}" stroke-width="26" stroke-linecap="round" stroke-linejoin="round">${parts.join('')}</g>`;
}

function svg(width, height, body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">${body}\n</svg>\n`;
}

const drawings = {
  // Wide wordmark: the puppy's head beside KORVANE; transparent ground for a light tile.
  'korvane-puppy-logo-v1': svg(
    2172,
    724,
    `
  <g transform="translate(96 70) scale(1.5)">${puppyHead()}</g>
  <g transform="translate(780 222) scale(1.42)">${wordmark(C.navy)}</g>
  <rect x="790" y="476" width="860" height="26" rx="13" fill="${C.mintDark}"/>
  <rect x="1684" y="476" width="200" height="26" rx="13" fill="${C.blue}"/>`,
  ),
  // Welcome artwork: a security agent with a tablet and the robot puppy at her side.
  'korvane-agent-puppy-v1': svg(
    2172,
    724,
    `
  <rect width="2172" height="724" fill="#eaf3f8"/>
  <circle cx="1880" cy="140" r="260" fill="#dcecf4"/>
  <circle cx="260" cy="620" r="320" fill="#dff3ea"/>
  <path d="M0 610 C 500 560, 1600 660, 2172 590 V724 H0 Z" fill="#d3e6ef"/>
  <g transform="translate(1600 80)">
    <path d="M80 130 C 80 60, 200 60, 200 130 L 200 160 C 200 200, 80 200, 80 160 Z" fill="${C.mint}" opacity="0.35"/>
    <path d="M140 30 L 250 72 V 170 C 250 250, 196 300, 140 326 C 84 300, 30 250, 30 170 V 72 Z" fill="${C.mint}" stroke="${C.navy}" stroke-width="10" stroke-linejoin="round"/>
    <path d="M92 176 L 128 214 L 194 136" fill="none" stroke="${C.navy}" stroke-width="16" stroke-linecap="round" stroke-linejoin="round"/>
  </g>
  <g transform="translate(430 40)">
    <ellipse cx="200" cy="640" rx="210" ry="18" fill="${C.navy}" opacity="0.15"/>
    <rect x="120" y="430" width="58" height="200" rx="24" fill="${C.ink}" ${stroke}/>
    <rect x="220" y="430" width="58" height="200" rx="24" fill="${C.ink}" ${stroke}/>
    <rect x="104" y="606" width="86" height="34" rx="16" fill="${C.navy}"/>
    <rect x="208" y="606" width="86" height="34" rx="16" fill="${C.navy}"/>
    <path d="M80 270 C 80 212, 120 190, 200 190 C 280 190, 320 212, 320 270 V 460 H 80 Z" fill="${C.blueDark}" ${stroke}/>
    <path d="M172 192 L 200 260 L 228 192 Z" fill="${C.white}" stroke="${C.navy}" stroke-width="7" stroke-linejoin="round"/>
    <path d="M200 260 V 450" stroke="${C.navy}" stroke-width="7"/>
    <rect x="236" y="300" width="44" height="20" rx="8" fill="${C.mint}" stroke="${C.navy}" stroke-width="6"/>
    <rect x="176" y="150" width="48" height="52" rx="18" fill="${C.skin}" stroke="${C.navy}" stroke-width="8"/>
    <ellipse cx="200" cy="104" rx="68" ry="76" fill="${C.skin}" ${stroke}/>
    <path d="M130 104 C 120 40, 170 14, 210 20 C 262 26, 284 64, 270 112 C 258 86, 232 66, 196 66 C 170 66, 146 80, 130 104 Z" fill="${C.hair}" stroke="${C.navy}" stroke-width="8" stroke-linejoin="round"/>
    <circle cx="176" cy="112" r="8" fill="${C.navy}"/>
    <circle cx="226" cy="112" r="8" fill="${C.navy}"/>
    <path d="M180 146 Q 202 160, 224 146" fill="none" stroke="${C.navy}" stroke-width="7" stroke-linecap="round"/>
    <path d="M128 108 C 128 60, 272 60, 272 108" fill="none" stroke="${C.navy}" stroke-width="8"/>
    <rect x="116" y="100" width="22" height="40" rx="10" fill="${C.mint}" stroke="${C.navy}" stroke-width="7"/>
    <path d="M128 140 C 132 164, 150 172, 168 168" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round"/>
    <path d="M104 252 C 84 300, 92 340, 150 352" fill="none" stroke="${C.navy}" stroke-width="44" stroke-linecap="round" stroke-linejoin="round"/>
    <path d="M104 252 C 84 300, 92 340, 150 352" fill="none" stroke="${C.blueDark}" stroke-width="28" stroke-linecap="round" stroke-linejoin="round"/>
    <path d="M296 252 C 316 300, 308 340, 250 352" fill="none" stroke="${C.navy}" stroke-width="44" stroke-linecap="round" stroke-linejoin="round"/>
    <path d="M296 252 C 316 300, 308 340, 250 352" fill="none" stroke="${C.blueDark}" stroke-width="28" stroke-linecap="round" stroke-linejoin="round"/>
    <g transform="rotate(-8 200 340)">
      <rect x="128" y="296" width="144" height="100" rx="14" fill="${C.navy}"/>
      <rect x="140" y="308" width="120" height="76" rx="8" fill="#1f3350"/>
      <path d="M154 346 L 172 364 L 206 330" fill="none" stroke="${C.mint}" stroke-width="9" stroke-linecap="round" stroke-linejoin="round"/>
      <rect x="216" y="330" width="32" height="10" rx="5" fill="${C.mint}" opacity="0.6"/>
      <rect x="216" y="350" width="24" height="10" rx="5" fill="${C.white}" opacity="0.45"/>
    </g>
    <circle cx="144" cy="356" r="17" fill="${C.skin}" stroke="${C.navy}" stroke-width="7"/>
    <circle cx="258" cy="344" r="17" fill="${C.skin}" stroke="${C.navy}" stroke-width="7"/>
  </g>
  <g transform="translate(860 196) scale(0.98)">${puppySide()}</g>`,
  ),
  // The patrol puppy shown by the companion; transparent ground for dark cards.
  'korvane-puppy-patrol-v1': svg(
    1536,
    1024,
    `
  <circle cx="768" cy="500" r="440" fill="${C.mint}" opacity="0.10"/>
  <circle cx="768" cy="500" r="340" fill="${C.mint}" opacity="0.10"/>
  <g transform="translate(160 70) scale(1.9)">${puppySide()}</g>`,
  ),
  // Application icon: the puppy's head over a mint shield on a dark rounded square.
  'korvane-app-icon-v1': svg(
    1024,
    1024,
    `
  <rect x="32" y="32" width="960" height="960" rx="216" fill="${C.night}"/>
  <rect x="32" y="32" width="960" height="960" rx="216" fill="none" stroke="#22384a" stroke-width="12"/>
  <path d="M512 120 L 842 236 V 520 C 842 716, 690 840, 512 912 C 334 840, 182 716, 182 520 V 236 Z" fill="${C.mint}" fill-opacity="0.16" stroke="${C.mint}" stroke-width="26" stroke-linejoin="round"/>
  <g transform="translate(272 230) scale(1.2)">${puppyHead()}</g>`,
  ),
};

mkdirSync(artDir, { recursive: true });
mkdirSync(assetDir, { recursive: true });
mkdirSync(displayDir, { recursive: true });
for (const [name, text] of Object.entries(drawings)) {
  const svgPath = join(artDir, `${name}.svg`);
  writeFileSync(svgPath, text);
  execFileSync('rsvg-convert', ['--format=png', '--output', join(assetDir, `${name}.png`), svgPath]);
  console.log(`rendered ${name}.png`);
  const display = displaySizes[name];
  if (display) {
    const [width, height] = display;
    execFileSync('rsvg-convert', [
      '--format=png',
      `--width=${width}`,
      `--height=${height}`,
      '--output',
      join(displayDir, `${name}.png`),
      svgPath,
    ]);
    console.log(`rendered display/${name}.png (${width} × ${height})`);
  }
}
