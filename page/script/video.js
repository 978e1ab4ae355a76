// The video toggle: the avatar's frame hidden (not unloaded: the widget keeps talking and listening) behind its
// picture, or shown.

import { avatarThumbnail } from './avatar.js';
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
    ui.videoToggleBtn.title = 'Turn video off';
  } else {
    if (avatarThumbnail) ui.videoOffThumb.src = avatarThumbnail;
    ui.videoOffOverlay.classList.add('visible');
    // Hidden, not unloaded: the widget keeps talking and listening.
    ui.avatarFrame.style.display = 'none';
    ui.videoToggleBtn.title = 'Turn video on';
  }
  updateVideoIcon();
}

ui.videoToggleBtn.addEventListener('click', () => setVideoOn(!videoOn));
// Hovering previews what a click would switch to.
ui.videoToggleBtn.addEventListener('mouseenter', () => {
  ui.videoToggleBtn.innerHTML = icon(videoOn ? 'videoOff' : 'video');
});
ui.videoToggleBtn.addEventListener('mouseleave', updateVideoIcon);
ui.videoOffPlay.addEventListener('click', () => setVideoOn(true));
