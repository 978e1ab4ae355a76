// Volume, mute and speed: the two pop-ups of the top bar and what they tell the widget.

import { postToWidget, widgetListening } from './avatar.js';
import { formatNumber, onLanguageChange, t } from './i18n.js';
import { config, updateConfig } from './settings.js';
import { icon, ui } from './ui.js';

export let isMuted = false;
export let preMuteVolume = 100;
// Told of every change of the mute (the host shows it in its tray).
const muteListeners = [];

function updateVolumeIcon(vol) {
  const name = vol === 0 ? 'volumeMute' : vol <= 50 ? 'volumeLow' : 'volume';
  ui.volumeBtn.innerHTML = icon(name);
}

/* A speed as the popover and the badge show it ("1.25x"), with `digits` decimals. toFixed picks them (Intl's
   rounding differs): the decimal nearest to the exact double value, ties upwards: 0.95 -> 0.9, 1.25 -> 1.3. */
function speedText(val, digits) {
  const number = formatNumber(Number(val.toFixed(digits)), { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return t('{speed}x', { speed: number });
}

function updateSpeedBadge(val) {
  ui.speedBadge.textContent = val === 1 ? '' : speedText(val, 1);
}

function showSpeed(val) {
  ui.speedValue.textContent = speedText(val, 2);
  updateSpeedBadge(val);
}

function showVolume(val) {
  ui.volumeValue.textContent = formatNumber(val / 100, { style: 'percent', maximumFractionDigits: 0 });
}

function drawMuteButton() {
  const muted = ui.muteBtn.classList.contains('muted');
  ui.muteBtn.innerHTML = icon(muted ? 'volume' : 'volumeMute', 14);
  ui.muteBtn.append(' ' + (muted ? t('Unmute') : t('Mute')));
}

function showMuted(muted) {
  ui.muteBtn.classList.toggle('muted', muted);
  drawMuteButton();
  for (const listener of muteListeners) listener(muted);
}

/* `listener(muted)` hears of the mute as it is shown, also the un-muted state at start. */
export function onMuteShown(listener) {
  muteListeners.push(listener);
}

export function closePopovers() {
  for (const node of [ui.speedPopover, ui.speedBackdrop, ui.volumePopover, ui.volumeBackdrop]) {
    node.classList.remove('open');
  }
}

function togglePopover(name) {
  const popover = ui[name + 'Popover'];
  const wasOpen = popover.classList.contains('open');
  closePopovers();
  if (!wasOpen) {
    popover.classList.add('open');
    ui[name + 'Backdrop'].classList.add('open');
  }
}

function applyMuteImmediate(muted) {
  if (!widgetListening()) return;
  if (muted) {
    postToWidget({ type: 'stopSpeaking' });
    postToWidget({ type: 'setVolume', volume: 0 });
  } else {
    postToWidget({ type: 'setVolume', volume: (config.volume || 100) / 100 });
  }
}

function onSpeedInput() {
  const val = Number(ui.speedSlider.value);
  showSpeed(val);
  updateConfig({ ttsSpeed: val });
  if (widgetListening()) postToWidget({ type: 'setSpeed', speed: val });
}

function onVolumeInput() {
  const val = Math.round(Number(ui.volumeSlider.value));
  showVolume(val);
  updateConfig({ volume: val });
  updateVolumeIcon(val);
  if (val === 0) {
    isMuted = true;
    showMuted(true);
  } else if (isMuted) {
    isMuted = false;
    showMuted(false);
  }
  if (widgetListening()) postToWidget({ type: 'setVolume', volume: val / 100 });
}

/* The mute button: mutes, or brings the volume from before the mute back. */
export function onMuteClick() {
  if (!isMuted) {
    isMuted = true;
    preMuteVolume = Math.round(Number(ui.volumeSlider.value)) || 100;
    ui.volumeSlider.value = '0';
    showVolume(0);
    // The mute lasts for this page only: the stored volume is left alone.
    showMuted(true);
    updateVolumeIcon(0);
    applyMuteImmediate(true);
  } else {
    isMuted = false;
    ui.volumeSlider.value = String(preMuteVolume);
    showVolume(preMuteVolume);
    updateConfig({ volume: preMuteVolume });
    showMuted(false);
    updateVolumeIcon(preMuteVolume);
    applyMuteImmediate(false);
  }
}

/* Shows the stored speed and volume; the page always starts un-muted. */
export function initAudioControls() {
  const speed = Number(config.ttsSpeed) || 1.0;
  ui.speedSlider.value = String(speed);
  showSpeed(speed);
  const vol = config.volume !== undefined && config.volume !== null ? Number(config.volume) : 100;
  ui.volumeSlider.value = String(vol);
  showVolume(vol);
  updateVolumeIcon(vol);
  isMuted = false;
  preMuteVolume = 100;
  showMuted(false);
}

onLanguageChange(() => {
  showSpeed(Number(ui.speedSlider.value));
  showVolume(Math.round(Number(ui.volumeSlider.value)));
  drawMuteButton();
});
ui.speedBtn.addEventListener('click', () => togglePopover('speed'));
ui.volumeBtn.addEventListener('click', () => togglePopover('volume'));
ui.speedBackdrop.addEventListener('click', closePopovers);
ui.volumeBackdrop.addEventListener('click', closePopovers);
ui.speedSlider.addEventListener('input', onSpeedInput);
ui.volumeSlider.addEventListener('input', onVolumeInput);
ui.muteBtn.addEventListener('click', onMuteClick);

ui.speedReset.addEventListener('click', () => {
  ui.speedSlider.value = '1';
  onSpeedInput();
});

ui.volumeReset.addEventListener('click', () => {
  ui.volumeSlider.value = '100';
  onVolumeInput();
  isMuted = false;
  showMuted(false);
  updateVolumeIcon(100);
});
