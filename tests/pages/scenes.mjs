// Popover snapshots that show each view as a user meets it.
import { appState, peer, recent, stats, errorInfo, screenView } from './fixtures.mjs';
import { NOW } from './rig.mjs';

const H = 3600e3;
const D = 24 * H;

export const popoverScenes = {
  idle: appState({
    recents: [
      recent({ id: 'p1', name: 'Pixel 8', model: 'Pixel 8', last_used: NOW - 20 * 60e3 }),
      recent({ id: 'p2', name: "Ana's Galaxy", model: 'SM-S921B', last_used: NOW - D }),
      recent({ id: 'p3', name: 'Work phone', model: 'Fairphone 5', last_used: NOW - 9 * D }),
    ],
  }),
  'idle-empty': appState({ discoverable: false }),
  // No DNS-SD responder: the switch is on, yet nothing is advertised.
  'idle-unfound': appState({
    mdnsAvailable: false,
    recents: [recent({ id: 'p1', name: 'Pixel 8', model: 'Pixel 8', last_used: NOW - 20 * 60e3 })],
  }),
  request: appState({ menu: 'request', peer: peer(), sas: '482 915', expiresAtMs: NOW + 47e3, incoming: true }),
  // A device whose key is new gives the name of a trusted phone.
  'request-new-device': appState({
    menu: 'request', peer: peer(), sas: '482 915', expiresAtMs: NOW + 47e3, incoming: true, sameNameAsTrusted: true,
    recents: [recent({ id: 'p1', name: 'Pixel 8', model: 'Pixel 8', last_used: NOW - 20 * 60e3 })],
  }),
  'request-accepted': appState({ menu: 'request', peer: peer(), sas: '482 915', expiresAtMs: NOW + 31e3, accepted: true }),
  connecting: appState({ menu: 'connecting', peer: peer() }),
  reconnecting: appState({ menu: 'reconnecting', peer: peer(), elapsedStartMs: NOW - 400e3 }),
  live: appState({
    menu: 'live', peer: peer(), elapsedStartMs: NOW - 754e3, stats: stats(),
    control: { backend: 'accessibility', enabled: true, known: true }, trusted: true,
    screen: screenView({ available: true, serial: '3A1B2C', method: 'agent' }),
  }),
  'live-notice': appState({
    menu: 'live', peer: peer(), elapsedStartMs: NOW - 65e3, stats: stats({ latency_ms: null, battery_pct: 9 }),
    control: { backend: 'none', enabled: false, known: true },
    notice: errorInfo({ code: 'E-AUDIO-DENIED', icon: 'volume_off', title: 'Sound is not shared', sub: 'Allow audio capture on the phone to hear it here.', fixes: [] }),
  }),
  error: appState({ menu: 'error', peer: peer(), error: errorInfo() }),
  // ORBILUNE_PORT names a port another program holds: no node listens.
  'error-port': appState({ menu: 'error', listenPort: 0, peerId: '', error: portTaken() }),
  // The same, dismissed.
  'idle-down': appState({ listenPort: 0, peerId: '' }),
  'error-no-addr': appState({
    menu: 'error', peer: peer(),
    error: errorInfo({
      code: 'E-NO-ADDR', icon: 'location_searching', title: "This computer doesn't know where Pixel 8 is",
      sub: "It hasn't seen the phone on this Wi-Fi, and no address is saved for it.",
      fixes: ['Open Orbilune on the phone: it finds this computer and connects',
        'Or scan the QR code under Pair a new phone… with the phone', 'Both devices need to be on the same Wi-Fi'],
      detail: 'no known address for Pixel 8',
    }),
  }),
};

export function portTaken() {
  return errorInfo({
    code: 'E-LISTEN', icon: 'lan', title: 'Another program is using port 45123',
    sub: "ORBILUNE_PORT asks for that port, so phones can't connect to this computer.",
    fixes: ["Quit the program that holds port 45123 (ss -ltnp 'sport = :45123' names it), then Try again",
      'Or unset ORBILUNE_PORT and reopen Orbilune: it then picks a free port'],
    detail: 'port 45123: Address already in use',
  });
}
