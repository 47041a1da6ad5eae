// The desktop's relay host: every network, credential-store and database step of the pairing
// protocol is a named command of the desktop core; this window only awaits them.
import { getLiveSnapshot, invoke } from '../frame/bridge';
import type { DesktopHost } from './desktopApprovals';
import type { PairingState } from './handshake';
import { sec1Key, type Receipt } from './protocol';

export function desktopRelayHost(): DesktopHost {
  return {
    load: () => invoke<string | null>('remote_load'),
    save: async (value) => {
      await invoke<null>('remote_save', { value });
    },
    exchange: (credential, envelope) => invoke<unknown>('remote_exchange', { credential, envelope }),
    grant: async () => {
      const text = await invoke<string>('remote_grant');
      try {
        return JSON.parse(text) as unknown;
      } catch {
        return null; // the desktop reports it as an invalid enrollment
      }
    },
    enroll: async (state: PairingState) => {
      if (!state.peer) throw new Error('Unpaired');
      await invoke<null>('remote_enroll', {
        pair: state.pair,
        desktop: state.local.id,
        phone: state.peer.id,
        key: sec1Key(state.peer.signing),
      });
    },
    revoke: async (pair) => {
      await invoke<null>('remote_revoke', { pair });
    },
    notify: async (credential, requestId, expiresAt) => {
      await invoke<null>('remote_notify', { credential, requestId, expiresAt });
    },
    requests: async () => (await getLiveSnapshot()).requests,
    accept: (jwt) => invoke<Receipt>('remote_decide', { signed: jwt }),
  };
}

export const remoteTestStart = () => invoke<string>('remote_test_start');
export const remoteTestStatus = () => invoke<string | null>('remote_test_status');
