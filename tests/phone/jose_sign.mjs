// Signs phone decisions with the jose package (ES256) exactly as the phone does, for the C++
// cross-implementation test. Reads one JSON object per argument: {"claims": {...}} in the
// phone's member order; prints {"key": base64url SEC1 point, "signed": [compact JWS...]}.
// Usage: node jose_sign.mjs <ui dir> '<json>'
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [uiDir, spec] = process.argv.slice(2);
const require = createRequire(`${uiDir}/package.json`);
const jose = await import(pathToFileURL(require.resolve('jose')).href);

const { privateKey, publicKey } = await jose.generateKeyPair('ES256', { extractable: true });
const jwk = await jose.exportJWK(publicKey);
const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
const signed = [];
for (const claims of JSON.parse(spec).claims) {
  const payload = new TextEncoder().encode(JSON.stringify(claims));
  signed.push(
    await new jose.CompactSign(payload).setProtectedHeader({ alg: 'ES256', typ: 'korvane+jwt' }).sign(privateKey),
  );
}
process.stdout.write(JSON.stringify({ key: point.toString('base64url'), signed }));
