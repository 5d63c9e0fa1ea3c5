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
};
