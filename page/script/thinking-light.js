// The thinking light: a sweeping line under the top bar between the document events "thinking:start" and
// "thinking:stop" (a steady glow with reduced motion).

import { ui } from './ui.js';

// The sweeping light's drawing state: canvas height H, window width W, the light's centre pos moving by
// 10 px per frame in direction dir, and the pending animation-frame request.
export const thinking = {
  canvas: ui.thinkingLoader,
  ctx: null,
  H: 14,
  W: 0,
  pos: 0,
  dir: 1,
  frame: null,
};
thinking.ctx = thinking.canvas.getContext('2d');

export function resizeThinking() {
  thinking.W = window.innerWidth;
  thinking.canvas.width = thinking.W;
  thinking.canvas.height = thinking.H;
}

/* A horizontal gradient HALF wide on each side of X, filled from TOP over HEIGHT. */
function band(ctx, x, half, top, height, stops) {
  const g = ctx.createLinearGradient(x - half, 0, x + half, 0);
  for (const [at, color] of stops) g.addColorStop(at, color);
  ctx.fillStyle = g;
  ctx.fillRect(x - half, top, 2 * half, height);
}

function drawThinking() {
  const { ctx, H } = thinking;
  resizeThinking();
  const W = thinking.W;
  const pos = thinking.pos;
  ctx.clearRect(0, 0, W, H);
  ctx.shadowBlur = 0;
  const lineTop = H / 2 - 1;

  ctx.fillStyle = 'rgba(0,255,255,0.04)';
  ctx.fillRect(0, lineTop, W, 2);

  // A wide soft bloom over the whole height, then a bright core on the line itself.
  band(ctx, pos, 140, 0, H, [[0, 'rgba(180,0,255,0)'], [0.3, 'rgba(0,200,255,0.25)'], [0.5, 'rgba(0,255,220,0.55)'],
    [0.7, 'rgba(0,200,255,0.25)'], [1, 'rgba(180,0,255,0)']]);
  band(ctx, pos, 50, lineTop, 2, [[0, 'rgba(0,255,255,0)'], [0.4, 'rgba(120,255,255,0.9)'], [0.5, 'rgba(255,255,255,1)'],
    [0.6, 'rgba(120,255,255,0.9)'], [1, 'rgba(0,255,255,0)']]);

  ctx.fillStyle = 'rgba(255,255,255,1)';
  ctx.fillRect(pos - 1, lineTop, 2, 2);

  thinking.pos += 10 * thinking.dir;
  if (thinking.pos > W + 140) thinking.dir = -1;
  if (thinking.pos < -140) thinking.dir = 1;
  thinking.frame = requestAnimationFrame(drawThinking);
}

// With reduced motion the light does not sweep: a steady glow along the whole line says the same.
export const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

function drawSteadyGlow() {
  resizeThinking();
  const { ctx, H, W } = thinking;
  ctx.clearRect(0, 0, W, H);
  const lineTop = H / 2 - 1;
  const bloom = ctx.createLinearGradient(0, 0, W, 0);
  bloom.addColorStop(0, 'rgba(0,200,255,0.1)');
  bloom.addColorStop(0.5, 'rgba(0,255,220,0.35)');
  bloom.addColorStop(1, 'rgba(0,200,255,0.1)');
  ctx.fillStyle = bloom;
  ctx.fillRect(0, H / 2 - 3, W, 6);
  const core = ctx.createLinearGradient(0, 0, W, 0);
  core.addColorStop(0, 'rgba(0,255,255,0.3)');
  core.addColorStop(0.5, 'rgba(200,255,255,0.9)');
  core.addColorStop(1, 'rgba(0,255,255,0.3)');
  ctx.fillStyle = core;
  ctx.fillRect(0, lineTop, W, 2);
}

export function startThinking() {
  thinking.canvas.classList.add('active');
  if (reducedMotion.matches) {
    if (thinking.frame !== null) cancelAnimationFrame(thinking.frame);
    thinking.frame = null;
    drawSteadyGlow();
    return;
  }
  if (thinking.frame !== null) return;
  thinking.pos = 0;
  thinking.dir = 1;
  drawThinking();
}

function stopThinking() {
  thinking.canvas.classList.remove('active');
  if (thinking.frame !== null) cancelAnimationFrame(thinking.frame);
  thinking.frame = null;
  thinking.ctx.clearRect(0, 0, thinking.canvas.width, thinking.canvas.height);
}

window.addEventListener('resize', () => {
  // Resizing the canvas clears it; the steady glow has no next frame to draw it again.
  if (thinking.frame === null && thinking.canvas.classList.contains('active')) drawSteadyGlow();
  else resizeThinking();
});
reducedMotion.addEventListener('change', () => {
  if (thinking.canvas.classList.contains('active')) startThinking();
});
document.addEventListener('thinking:start', startThinking);
document.addEventListener('thinking:stop', stopThinking);
