// The looks checks of a screen, run in the page by both engines: Chromium in the page suite (access.test.mjs)
// and WebKitGTK in the real window (tests/e2e/looks_e2e_test.cpp). A plain script: evaluated in the page, it
// sets window.mireoLooks and nothing else. Each check returns { checked, failures }.
window.mireoLooks = (function () {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  const mix = (x, y) => ({ r: (x.r + y.r) / 2, g: (x.g + y.g) / 2, b: (x.b + y.b) / 2, a: (x.a + y.a) / 2 });
  const lum = ({ r, g, b }) => {
    const ch = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const ratio = (x, y) => { const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p); return (a + 0.05) / (b + 0.05); };
  const hex = ({ r, g, b }) => '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  const nameOf = (el) => (el.id ? '#' + el.id : el.tagName.toLowerCase() +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''));

  const shown = (el) => {
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    const r = el.getBoundingClientRect();
    // A box of a pixel or less is text kept for screen readers only.
    return r.width > 1 && r.height > 1 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };

  /*
   * For every element that shows text (its own text nodes, an input's value or its placeholder, a select's
   * chosen option), the text colour is laid over the background it is drawn on, composed from the page's base
   * colour up through every ancestor's background colour (a line of the chat also over white, see below). A
   * gradient counts with the colour at its middle, where a centred text sits. Opacity of ancestors is taken into the text colour. Lists the texts below WCAG
   * AA: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold). The computed style is what is drawn because
   * every control is drawn by the page's style (appearance: none); a native look would not be seen here.
   */
  function contrastFailures() {
    const ownBackground = (el) => {
      const cs = getComputedStyle(el);
      const image = cs.backgroundImage;
      if (image && image.includes('gradient')) {
        const stops = image.match(/rgba?\([^)]+\)/g) || [];
        if (stops.length >= 2) return mix(parse(stops[0]), parse(stops[stops.length - 1]));
      }
      return parse(cs.backgroundColor);
    };
    // The backgrounds of `el` and its ancestors up to `top` (all of them without one), laid over `base`.
    const backgroundOf = (el, base = parse(getComputedStyle(document.documentElement).backgroundColor), top = null) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) {
        chain.unshift(e);
        if (e === top) break;
      }
      let bg = base;
      for (const e of chain) {
        const c = ownBackground(e);
        if (c && c.a > 0) bg = over(c, bg);
      }
      return bg;
    };
    // The chat's list is clear and may lie over the avatar's picture, which can be as light as white: a line of the
    // chat is also taken over white, with only its own backgrounds and the list's between.
    const WHITE = { r: 255, g: 255, b: 255, a: 1 };
    const backgroundsOf = (el) => {
      const list = el.closest('#messages');
      return list ? [backgroundOf(el), backgroundOf(el, WHITE, list)] : [backgroundOf(el)];
    };
    const opacityOf = (el) => {
      let o = 1;
      for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
      return o;
    };
    const onlyEmoji = (s) => /^[\p{Extended_Pictographic}\u200d\ufe0f\s]+$/u.test(s);

    const texts = [];
    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('script, style, svg, select') && !(el instanceof HTMLSelectElement)) continue;
      if (!shown(el)) continue;
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
        if (['checkbox', 'range', 'radio', 'hidden'].includes(el.type)) continue;
        if (el.value) texts.push({ el, text: el.value, color: getComputedStyle(el).color });
        else if (el.placeholder) texts.push({ el, text: el.placeholder, color: getComputedStyle(el, '::placeholder').color });
        continue;
      }
      if (el instanceof HTMLSelectElement) {
        const chosen = el.selectedOptions[0];
        if (chosen) texts.push({ el, text: chosen.text, color: getComputedStyle(el).color });
        continue;
      }
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
      if (own && !onlyEmoji(own)) texts.push({ el, text: own, color: getComputedStyle(el).color });
    }
    const failures = [];
    for (const el of document.querySelectorAll('button, input, select, textarea')) {
      const look = getComputedStyle(el).appearance;
      if (shown(el) && look !== 'none') failures.push(nameOf(el) + ' is drawn with the engine\'s own look (' + look + ')');
    }
    for (const { el, text, color } of texts) {
      const cs = getComputedStyle(el);
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      const fg = parse(color);
      fg.a *= opacityOf(el);
      const needed = large ? 3 : 4.5;
      for (const bg of backgroundsOf(el)) {
        const value = ratio(over(fg, bg), bg);
        if (value < needed) {
          failures.push(nameOf(el) + ' "' + text.slice(0, 40) + '": ' + hex(over(fg, bg)) + ' on ' + hex(bg) + ' = ' +
            value.toFixed(2) + ' < ' + needed);
          break;
        }
      }
    }
    return { checked: texts.length, failures };
  }

  /*
   * The layout of what the user can reach with the pointer: each control (on top where it stands, not covered by
   * an open dialog) lies within the window's width, and within its height unless a scrolling box around it can
   * bring it into view; no two such controls overlap; no text runs out of its box (a one-line cut that shows an
   * ellipsis is meant), none is cut at the last of the lines it is kept to, and no label out of its button.
   */
  function layoutFailures() {
    const failures = [];
    const onTop = (el) => {
      const r = el.getBoundingClientRect();
      const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
      const hit = document.elementFromPoint(x, y);
      return !!hit && (el.contains(hit) || hit.contains(el) || (hit.control && hit.control === el));
    };
    const scrolls = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        if (/auto|scroll/.test(getComputedStyle(e).overflowY)) return true;
      }
      return false;
    };
    const controls = [...document.querySelectorAll('button, input, select, textarea, a[href], [role="button"]')]
      .filter((el) => shown(el) && onTop(el));
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      const where = ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
      if (r.left < -0.5 || r.right > innerWidth + 0.5) failures.push(nameOf(el) + ' runs out of the window sideways' + where);
      else if ((r.top < -0.5 || r.bottom > innerHeight + 0.5) && !scrolls(el)) {
        failures.push(nameOf(el) + ' lies outside the window with nothing to scroll it into view' + where);
      }
    }
    // The part of a control that shows: its box cut by every box around it that clips (a scrolled list).
    const visibleBox = (el) => {
      const r = el.getBoundingClientRect();
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let e = el.parentElement; e; e = e.parentElement) {
        if (getComputedStyle(e).overflowY === 'visible') continue;
        const c = e.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top),
          right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
      return box;
    };
    for (let i = 0; i < controls.length; i++) {
      for (let j = i + 1; j < controls.length; j++) {
        const [a, b] = [controls[i], controls[j]];
        if (a.contains(b) || b.contains(a)) continue;
        const p = visibleBox(a);
        const q = visibleBox(b);
        const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (w > 1 && h > 1) failures.push(nameOf(a) + ' and ' + nameOf(b) + ' overlap by ' + Math.round(w) + 'x' + Math.round(h));
      }
    }
    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('script, style, svg, select') || !shown(el)) continue;
      const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!ownText) continue;
      const cs = getComputedStyle(el);
      const clips = /hidden|clip/.test(cs.overflowX) || el instanceof HTMLButtonElement;
      if (clips && cs.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1) {
        failures.push(nameOf(el) + ' "' + el.textContent.trim().slice(0, 30) + '" is ' + el.scrollWidth +
          ' px wide in a box of ' + el.clientWidth);
      }
      // A text kept to a few lines must fit them: what a longer language adds would be lost at the ellipsis.
      const clamp = cs.webkitLineClamp || cs.getPropertyValue('-webkit-line-clamp');
      if (clamp && clamp !== 'none' && el.scrollHeight > el.clientHeight + 1) {
        failures.push(nameOf(el) + ' "' + el.textContent.trim().slice(0, 30) + '" is cut after ' + clamp + ' lines');
      }
    }
    return { checked: controls.length, failures };
  }

  /*
   * The control that has the focus shows a ring, whole: an outline of 2 px or more (the message box draws it around
   * its row; the avatar frame, whose inside is another site's page, gets it from the page as a class), not cut by
   * the window's edge or by a box around it that clips. Returns { checked, failures }.
   */
  function focusRingFailures() {
    const el = document.activeElement;
    if (!el || el === document.body) return { checked: 0, failures: ['nothing has the focus'] };
    const ringed = el.id === 'msg-input' ? el.closest('.input-wrapper') : el;
    const cs = getComputedStyle(ringed);
    const width = parseFloat(cs.outlineWidth) || 0;
    if (cs.outlineStyle === 'none' || width < 2) return { checked: 1, failures: [nameOf(el) + ' has the focus and shows no ring'] };
    const reach = width + (parseFloat(cs.outlineOffset) || 0);
    const r = ringed.getBoundingClientRect();
    const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
    const boxes = [{ name: 'the window', left: 0, top: 0, right: innerWidth, bottom: innerHeight }];
    for (let e = ringed.parentElement; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') boxes.push({ name: nameOf(e), ...e.getBoundingClientRect().toJSON() });
    }
    const failures = [];
    for (const b of boxes) {
      if (ring.left < b.left - 0.5 || ring.top < b.top - 0.5 || ring.right > b.right + 0.5 || ring.bottom > b.bottom + 0.5) {
        failures.push(nameOf(el) + '\'s ring is cut by ' + b.name);
      }
    }
    return { checked: 1, failures };
  }

  /* Whether the element is inside the window and inside every scrolling box around it, so the user sees it. */
  function inView(el) {
    const r = el.getBoundingClientRect();
    if (r.height <= 0) return false;
    const boxes = [{ top: 0, bottom: innerHeight, left: 0, right: innerWidth }];
    for (let e = el.parentElement; e; e = e.parentElement) {
      if (/auto|scroll|hidden/.test(getComputedStyle(e).overflowY)) boxes.push(e.getBoundingClientRect());
    }
    return boxes.every((b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5);
  }

  return { contrastFailures, layoutFailures, focusRingFailures, inView };
})();
