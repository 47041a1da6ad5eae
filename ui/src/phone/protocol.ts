// The phone protocol's building blocks, shared by the desktop window and the phone web app:
// device identities, pairing codes and the values derived from them, the invitation, the
// verification code, the action digest, and sealed messages (a signed JWT inside an encrypted JWE).
// Every function here is pure apart from randomness and WebCrypto; time is always passed in.
import { CompactEncrypt, CompactSign, base64url, compactDecrypt, decodeJwt, importJWK, jwtVerify } from 'jose';
import labels from '../../../protocol/labels.json';
import type { PermissionRequest } from '../frame/liveTypes';

export type Role = 'desktop' | 'phone';
export type PhoneChoice = 'allow_once' | 'block';

export interface PublicJwk {
  kty: 'EC';
  crv: 'P-256';
  x: string;
  y: string;
}

export interface PrivateJwk extends PublicJwk {
  d: string;
}

export interface PublicIdentity {
  id: string;
  signing: PublicJwk;
  encryption: PublicJwk;
}

export interface DeviceIdentity extends PublicIdentity {
  signingPrivate: PrivateJwk;
  encryptionPrivate: PrivateJwk;
}

/** What an accepted phone decision yields on the desktop. */
export interface Receipt {
  computerId: string;
  requestId: string;
  pairingId: string;
  decisionId: string;
  choice: PhoneChoice;
  accepted: boolean;
}

export type MessageType = 'hello' | 'confirm' | 'ready' | 'snapshot' | 'decision' | 'receipt';

/** A message that opened and verified: who sent it, what it says, and when. */
export interface OpenedMessage {
  jwt: string;
  type: string;
  body: Record<string, unknown>;
  id: string;
  issuedAt: number;
  sender: PublicIdentity;
}

export const MESSAGE_LIFETIME_MS = 120_000;
export const MAX_ENVELOPE_CHARS = 32_768;
export const MAX_JWT_BYTES = 16_384;
const JWT_TYPE = 'korvane+jwt';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** UTF-8 bytes as this realm's Uint8Array (jose checks the type; some embedders hand out another realm's). */
function utf8(text: string): Uint8Array {
  return Uint8Array.from(encoder.encode(text));
}

/** Raised with the sentence the user (or a log-free caller) sees. */
export class ProtocolError extends Error {}

function fail(message: string): never {
  throw new ProtocolError(message);
}

// ---- codes -------------------------------------------------------------------------------------

/** Removes whitespace and hyphens, lower-cases, and requires 32 hexadecimal digits. */
export function normalizeCode(text: string): string {
  const code = text.replace(/[\s-]/g, '').toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(code)) fail('Enter all 32 characters from the computer.');
  return code;
}

/** Upper case in 8 groups of 4 separated by single spaces. */
export function displayCode(code: string): string {
  return (code.toUpperCase().match(/.{1,4}/g) ?? []).join(' ');
}

async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The phone's relay credential for a normalised code: 43 base64url characters. */
export async function phoneCredential(code: string): Promise<string> {
  return base64url.encode(await sha256(utf8(labels.relayLabel + code)));
}

/** The 32-byte AES-256 key that seals the invitation for a normalised code. */
export async function invitationKey(code: string): Promise<Uint8Array> {
  return sha256(utf8(labels.invitationLabel + code));
}

export const UUID_TEXT = /^[0-9a-f-]{36}$/;
export const CREDENTIAL_TEXT = /^[A-Za-z0-9_-]{43}$/;
const COORDINATE = /^[A-Za-z0-9_-]{43}$/;

// ---- identities --------------------------------------------------------------------------------

async function exportJwk(key: CryptoKey, withPrivate: boolean): Promise<PrivateJwk> {
  const jwk = await crypto.subtle.exportKey('jwk', key);
  const out: PrivateJwk = { kty: 'EC', crv: 'P-256', x: jwk.x ?? '', y: jwk.y ?? '', d: jwk.d ?? '' };
  if (!withPrivate) delete (out as Partial<PrivateJwk>).d;
  return out;
}

/** A fresh identity for one pairing: a random id, an ES256 key pair and an ECDH P-256 key pair. */
export async function generateIdentity(): Promise<DeviceIdentity> {
  const signing = (await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, [
    'sign',
    'verify',
  ])) as CryptoKeyPair;
  const encryption = (await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, [
    'deriveBits',
  ])) as CryptoKeyPair;
  return {
    id: crypto.randomUUID(),
    signing: await exportJwk(signing.publicKey, false),
    encryption: await exportJwk(encryption.publicKey, false),
    signingPrivate: await exportJwk(signing.privateKey, true),
    encryptionPrivate: await exportJwk(encryption.privateKey, true),
  };
}

export function publicIdentity(identity: PublicIdentity): PublicIdentity {
  const pick = (k: PublicJwk): PublicJwk => ({ kty: k.kty, crv: k.crv, x: k.x, y: k.y });
  return { id: identity.id, signing: pick(identity.signing), encryption: pick(identity.encryption) };
}

function validKey(value: unknown): boolean {
  if (!value || typeof value !== 'object') return false;
  const k = value as Record<string, unknown>;
  return (
    k.kty === 'EC' &&
    k.crv === 'P-256' &&
    !('d' in k) &&
    typeof k.x === 'string' &&
    COORDINATE.test(k.x) &&
    typeof k.y === 'string' &&
    COORDINATE.test(k.y)
  );
}

/** Checks a public identity's shape; throws "Invalid device identity" or "Invalid device key". */
export function checkIdentity(value: unknown): PublicIdentity {
  if (!value || typeof value !== 'object') fail('Invalid device identity');
  const identity = value as Record<string, unknown>;
  if (typeof identity.id !== 'string' || !UUID_TEXT.test(identity.id)) fail('Invalid device identity');
  if (!validKey(identity.signing) || !validKey(identity.encryption)) fail('Invalid device key');
  return value as PublicIdentity;
}

/** The 29-character code both screens show: desktop identity first, then the phone's. */
export async function verificationCode(pair: string, desktop: PublicIdentity, phone: PublicIdentity): Promise<string> {
  checkIdentity(desktop);
  checkIdentity(phone);
  const parts = [
    pair,
    desktop.id,
    desktop.signing.x,
    desktop.signing.y,
    desktop.encryption.x,
    desktop.encryption.y,
    phone.id,
    phone.signing.x,
    phone.signing.y,
    phone.encryption.x,
    phone.encryption.y,
  ];
  return codeOf(parts);
}

/** The first 24 hex digits of the SHA-256 of the parts' compact JSON, upper case, in groups of four. */
async function codeOf(parts: unknown[]): Promise<string> {
  const digest = hex(await sha256(utf8(JSON.stringify(parts))));
  return (digest.slice(0, 24).toUpperCase().match(/.{4}/g) ?? []).join(' ');
}

/**
 * Two decoys beside the real verification code, derived from it so that they look alike: the
 * desktop offers all three and its user must pick the one the phone shows, which only someone
 * looking at the phone can do.
 */
export async function verificationDecoys(code: string): Promise<string[]> {
  const decoys: string[] = [];
  for (let n = 1; decoys.length < 2; n += 1) {
    const decoy = await codeOf(['decoy', n, code]);
    if (decoy !== code && !decoys.includes(decoy)) decoys.push(decoy);
  }
  return decoys;
}

/** The 65-byte uncompressed SEC1 point of a public key, as base64url without padding. */
export function sec1Key(jwk: PublicJwk): string {
  const x = base64url.decode(jwk.x);
  const y = base64url.decode(jwk.y);
  const point = new Uint8Array(65);
  point[0] = 4;
  point.set(x, 1);
  point.set(y, 33);
  return base64url.encode(point);
}

// ---- action digest -----------------------------------------------------------------------------

/**
 * SHA-256 (lowercase hex) of the 13-element compact JSON array that the desktop core computes
 * for the same request; the phone signs it so the desktop knows exactly what was shown.
 */
export async function actionDigest(request: PermissionRequest): Promise<string> {
  const a = request.attempt;
  const s = request.assessment;
  const parts = [
    request.id,
    request.clientId,
    request.requestId,
    request.expiresAt,
    a.agent,
    a.kind,
    a.resource,
    a.fileCount,
    a.suspicious,
    a.knownExecutable,
    s.risk,
    s.score,
    s.explanation,
  ];
  return hex(await sha256(utf8(JSON.stringify(parts))));
}

// ---- invitation --------------------------------------------------------------------------------

export interface Invitation {
  version: 1;
  pair: string;
  desktop: PublicIdentity;
  expiresAt: number;
}

export async function sealInvitation(code: string, invitation: Invitation): Promise<string> {
  return new CompactEncrypt(utf8(JSON.stringify(invitation)))
    .setProtectedHeader({ alg: 'dir', enc: 'A256GCM' })
    .encrypt(await invitationKey(code));
}

/** Opens an invitation sealed with the code's key; throws when it is not a current one. */
export async function openInvitation(code: string, text: string, now: number): Promise<Invitation> {
  if (text.length > MAX_ENVELOPE_CHARS) fail('Invalid invitation');
  let plain: Uint8Array;
  try {
    ({ plaintext: plain } = await compactDecrypt(text, await invitationKey(code), {
      keyManagementAlgorithms: ['dir'],
      contentEncryptionAlgorithms: ['A256GCM'],
    }));
  } catch {
    fail('Invalid invitation');
  }
  let value: Record<string, unknown>;
  try {
    value = JSON.parse(decoder.decode(plain));
  } catch {
    fail('Invalid invitation');
  }
  if (!value || typeof value !== 'object') fail('Invalid invitation');
  const expiresAt = value.expiresAt;
  if (
    value.version !== 1 ||
    typeof expiresAt !== 'number' ||
    !Number.isInteger(expiresAt) ||
    !(now < expiresAt && expiresAt <= now + MESSAGE_LIFETIME_MS) ||
    typeof value.pair !== 'string'
  ) {
    fail('Pairing invitation expired');
  }
  const desktop = checkIdentity(value.desktop);
  return { version: 1, pair: value.pair, desktop: publicIdentity(desktop), expiresAt };
}

// ---- messages ----------------------------------------------------------------------------------

export interface SealInput {
  pair: string;
  sender: DeviceIdentity;
  receiver: PublicIdentity;
  type: MessageType;
  body: Record<string, unknown>;
  now: number;
  /** Milliseconds since the epoch; defaults to now + 120000, never later. */
  expiresAt?: number;
  /** The JWT id; a fresh UUID unless the caller needs to know it in advance. */
  id?: string;
}

/** Signs a message as a JWT with the sender's key and encrypts it to the receiver. */
export async function sealMessage(input: SealInput): Promise<string> {
  const { now } = input;
  const expiresAt = input.expiresAt ?? now + MESSAGE_LIFETIME_MS;
  if (!(expiresAt > now) || expiresAt > now + MESSAGE_LIFETIME_MS) fail('Expired message');
  const claims = {
    version: 1,
    pairingId: input.pair,
    type: input.type,
    body: input.body,
    iss: input.sender.id,
    aud: input.receiver.id,
    jti: input.id ?? crypto.randomUUID(),
    iat: Math.floor(now / 1000),
    exp: Math.floor(expiresAt / 1000),
  };
  const signingKey = await importJWK(input.sender.signingPrivate, 'ES256');
  const jwt = await new CompactSign(utf8(JSON.stringify(claims)))
    .setProtectedHeader({ alg: 'ES256', typ: JWT_TYPE })
    .sign(signingKey);
  if (encoder.encode(jwt).length > MAX_JWT_BYTES) fail('Message too large');
  const encryptionKey = await importJWK(input.receiver.encryption, 'ECDH-ES');
  return new CompactEncrypt(utf8(jwt))
    .setProtectedHeader({ alg: 'ECDH-ES', enc: 'A256GCM', cty: 'JWT' })
    .encrypt(encryptionKey);
}

/**
 * Decrypts an envelope addressed to `own`, then verifies the JWT inside with the sender's key.
 * The sender is the known peer; only a "hello" may introduce a sender while no peer is known.
 */
export async function openMessage(
  text: string,
  own: DeviceIdentity,
  peer: PublicIdentity | null,
  pair: string,
  now: number,
): Promise<OpenedMessage> {
  if (text.length > MAX_ENVELOPE_CHARS) fail('Invalid message');
  let jwt: string;
  try {
    const key = await importJWK(own.encryptionPrivate, 'ECDH-ES');
    const { plaintext, protectedHeader } = await compactDecrypt(text, key, {
      keyManagementAlgorithms: ['ECDH-ES'],
      contentEncryptionAlgorithms: ['A256GCM'],
    });
    if (protectedHeader.cty !== 'JWT') fail('Invalid message');
    jwt = decoder.decode(plaintext);
  } catch {
    fail('Invalid message');
  }

  let unverified: Record<string, unknown>;
  try {
    unverified = decodeJwt(jwt);
  } catch {
    fail('Invalid message');
  }
  let sender: PublicIdentity;
  if (peer) {
    sender = peer;
  } else if (unverified.type === 'hello') {
    const body = unverified.body as Record<string, unknown> | undefined;
    sender = body && typeof body === 'object' ? (body.identity as PublicIdentity) : (undefined as never);
    if (!sender) fail('Unknown phone');
  } else {
    fail('Unknown phone');
  }
  sender = checkIdentity(sender);

  let claims: Record<string, unknown>;
  try {
    const key = await importJWK(sender.signing, 'ES256');
    ({ payload: claims } = await jwtVerify(jwt, key, {
      algorithms: ['ES256'],
      typ: JWT_TYPE,
      issuer: sender.id,
      audience: own.id,
      requiredClaims: ['iat', 'exp', 'jti', 'iss', 'aud'],
      maxTokenAge: MESSAGE_LIFETIME_MS / 1000,
      clockTolerance: 0,
      currentDate: new Date(now),
    }));
  } catch {
    fail('Invalid message');
  }
  const second = Math.floor(now / 1000);
  const { iat, exp, jti } = claims;
  if (
    claims.version !== 1 ||
    claims.pairingId !== pair ||
    typeof jti !== 'string' ||
    !Number.isInteger(iat) ||
    !Number.isInteger(exp) ||
    (iat as number) > second ||
    (exp as number) - (iat as number) > MESSAGE_LIFETIME_MS / 1000
  ) {
    fail('Invalid message');
  }
  const body = claims.body;
  return {
    jwt,
    type: String(claims.type),
    body: body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {},
    id: jti,
    issuedAt: (iat as number) * 1000,
    sender: publicIdentity(sender),
  };
}
