// Draws Korvane's artwork as SVG (art/*.svg) and rasterises it with rsvg-convert into
// src/assets/*.png. Run with `npm run art` after changing a drawing; the outputs are committed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const artDir = join(root, 'art');
const assetDir = join(root, 'src', 'assets');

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
    <ellipse cx="330" cy="452" rx="250" ry="16" fill="${C.navy}" opacity="0.18"/>
    <path d="M150 215 C 110 200, 88 160, 96 118" fill="none" stroke="${C.navy}" stroke-width="12" stroke-linecap="round"/>
    <circle cx="96" cy="110" r="16" fill="${C.mint}" ${stroke}/>
    <rect x="158" y="318" width="46" height="116" rx="21" fill="${C.shade}" ${stroke}/>
    <rect x="352" y="318" width="46" height="116" rx="21" fill="${C.shade}" ${stroke}/>
    <rect x="126" y="178" width="318" height="160" rx="74" fill="${C.white}" ${stroke}/>
    <rect x="210" y="318" width="46" height="120" rx="21" fill="${C.white}" ${stroke}/>
    <rect x="404" y="318" width="46" height="120" rx="21" fill="${C.white}" ${stroke}/>
    <rect x="205" y="414" width="56" height="26" rx="12" fill="${C.blue}" ${stroke}/>
    <rect x="399" y="414" width="56" height="26" rx="12" fill="${C.blue}" ${stroke}/>
    <path d="M176 226 H 330 A 34 34 0 0 1 330 294 H 176 A 34 34 0 0 1 176 226 Z" fill="${C.blue}"/>
    <path d="M300 236 L 326 246 V 264 C 326 278, 314 286, 300 292 C 286 286, 274 278, 274 264 V 246 Z" fill="${C.mint}" stroke="${C.navy}" stroke-width="6" stroke-linejoin="round"/>
    <path d="M290 262 L 298 271 L 312 254" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>
    <rect x="392" y="150" width="58" height="70" rx="20" fill="${C.white}" ${stroke}/>
    <rect x="386" y="176" width="72" height="22" rx="11" fill="${C.mint}" ${stroke}/>
    <rect x="380" y="34" width="196" height="160" rx="64" fill="${C.white}" ${stroke}/>
    <rect x="520" y="112" width="92" height="72" rx="32" fill="${C.white}" ${stroke}/>
    <ellipse cx="600" cy="128" rx="16" ry="12" fill="${C.navy}"/>
    <path d="M548 166 Q 568 176, 590 166" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round"/>
    <rect x="420" y="68" width="150" height="62" rx="30" fill="${C.navy}"/>
    <ellipse cx="470" cy="99" rx="13" ry="16" fill="${C.mint}"/>
    <ellipse cx="530" cy="99" rx="13" ry="16" fill="${C.mint}"/>
    <circle cx="474" cy="93" r="4.5" fill="${C.white}"/>
    <circle cx="534" cy="93" r="4.5" fill="${C.white}"/>
    <path d="M404 52 C 360 60, 350 128, 372 176 C 382 196, 410 188, 414 166 C 420 130, 428 92, 430 60 Z" fill="${C.blue}" ${stroke}/>
    <path d="M470 36 V 12" stroke="${C.navy}" stroke-width="9" stroke-linecap="round"/>
    <circle cx="470" cy="10" r="11" fill="${C.mint}" ${stroke}/>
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
  <g transform="translate(150 132) scale(1.2)">${puppyHead()}</g>
  <g transform="translate(760 262)">${wordmark(C.navy)}</g>
  <rect x="766" y="474" width="500" height="22" rx="11" fill="${C.mintDark}"/>
  <rect x="1290" y="474" width="120" height="22" rx="11" fill="${C.blue}"/>`,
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
  <g transform="translate(1420 70)">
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
    <path d="M300 250 C 340 290, 350 330, 330 370" fill="none" stroke="${C.navy}" stroke-width="42" stroke-linecap="round"/>
    <path d="M300 250 C 340 290, 350 330, 330 370" fill="none" stroke="${C.blueDark}" stroke-width="26" stroke-linecap="round"/>
    <path d="M98 250 C 60 300, 80 350, 150 360" fill="none" stroke="${C.navy}" stroke-width="42" stroke-linecap="round"/>
    <path d="M98 250 C 60 300, 80 350, 150 360" fill="none" stroke="${C.blueDark}" stroke-width="26" stroke-linecap="round"/>
    <g transform="rotate(-12 250 350)">
      <rect x="150" y="300" width="150" height="104" rx="14" fill="${C.navy}"/>
      <rect x="162" y="312" width="126" height="80" rx="8" fill="#1f3350"/>
      <path d="M176 352 L 196 370 L 232 334" fill="none" stroke="${C.mint}" stroke-width="9" stroke-linecap="round" stroke-linejoin="round"/>
      <rect x="244" y="334" width="34" height="10" rx="5" fill="${C.mint}" opacity="0.6"/>
      <rect x="244" y="354" width="26" height="10" rx="5" fill="${C.white}" opacity="0.45"/>
    </g>
    <circle cx="158" cy="360" r="17" fill="${C.skin}" stroke="${C.navy}" stroke-width="7"/>
    <circle cx="330" cy="372" r="17" fill="${C.skin}" stroke="${C.navy}" stroke-width="7"/>
  </g>
  <g transform="translate(860 196) scale(0.98)">${puppySide()}</g>`,
  ),
  // The patrol puppy shown by the companion; transparent ground for dark cards.
  'korvane-puppy-patrol-v1': svg(
    1536,
    1024,
    `
  <circle cx="768" cy="520" r="430" fill="${C.mint}" opacity="0.10"/>
  <circle cx="768" cy="520" r="330" fill="${C.mint}" opacity="0.10"/>
  <g transform="translate(170 148) scale(1.9)">${puppySide()}</g>`,
  ),
  // Application icon: the puppy's head over a mint shield on a dark rounded square.
  'korvane-app-icon-v1': svg(
    1024,
    1024,
    `
  <rect x="32" y="32" width="960" height="960" rx="216" fill="${C.night}"/>
  <rect x="32" y="32" width="960" height="960" rx="216" fill="none" stroke="#22384a" stroke-width="12"/>
  <path d="M512 120 L 842 236 V 520 C 842 716, 690 840, 512 912 C 334 840, 182 716, 182 520 V 236 Z" fill="${C.mint}" opacity="0.16" stroke="${C.mint}" stroke-width="26" stroke-linejoin="round"/>
  <g transform="translate(272 230) scale(1.2)">${puppyHead()}</g>`,
  ),
};

mkdirSync(artDir, { recursive: true });
mkdirSync(assetDir, { recursive: true });
for (const [name, text] of Object.entries(drawings)) {
  const svgPath = join(artDir, `${name}.svg`);
  writeFileSync(svgPath, text);
  execFileSync('rsvg-convert', ['--format=png', '--output', join(assetDir, `${name}.png`), svgPath]);
  console.log(`rendered ${name}.png`);
}
