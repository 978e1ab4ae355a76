// The video toggle: the avatar's frame hidden (not unloaded: the widget keeps talking and listening) behind its
// picture, or shown.

import { avatarThumbnail } from './avatar.js';
import { drawText, t } from './i18n.js';
import { icon, ui } from './ui.js';

export let videoOn = true;

function updateVideoIcon() {
  ui.videoToggleBtn.innerHTML = icon(videoOn ? 'video' : 'videoOff');
}

export function setVideoOn(on) {
  videoOn = on;
  if (on) {
    ui.videoOffOverlay.classList.remove('visible');
    ui.avatarFrame.style.display = '';
    drawText(ui.videoToggleBtn, () => t('Turn video off'), 'title');
  } else {
    if (avatarThumbnail) ui.videoOffThumb.src = avatarThumbnail;
    ui.videoOffOverlay.classList.add('visible');
    // Hidden, not unloaded: the widget keeps talking and listening.
    ui.avatarFrame.style.display = 'none';
    drawText(ui.videoToggleBtn, () => t('Turn video on'), 'title');
  }
  updateVideoIcon();
}

// Until the first switch, the button's name says what it does either way.
drawText(ui.videoToggleBtn, () => t('Toggle video'), 'title');
ui.videoToggleBtn.addEventListener('click', () => setVideoOn(!videoOn));
// Hovering previews what a click would switch to.
ui.videoToggleBtn.addEventListener('mouseenter', () => {
  ui.videoToggleBtn.innerHTML = icon(videoOn ? 'videoOff' : 'video');
});
ui.videoToggleBtn.addEventListener('mouseleave', updateVideoIcon);
ui.videoOffPlay.addEventListener('click', () => setVideoOn(true));
