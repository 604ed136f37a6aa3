// An on-screen keyboard for the text fields of a table screen that has no
// physical keyboard. A field opts in with the attribute data-touch-keyboard
// (an <input> or a <textarea>); focusing or tapping it opens the keyboard
// at the bottom of the screen, and "Listo", Escape or leaving the field
// closes it. The page gets room below for it and the field is scrolled into
// sight above it; the keyboard names the field and repeats
// its value (a password as dots) above its keys. Typing goes through the
// field's own editing (caret, selection, maxlength) and fires "input" like a
// real keyboard, and "change" when the keyboard closes on an edited value.
//
// The keys never take the focus, so the caret stays in the field. Pages
// whose table reports a physical keyboard can set touchKeyboard.enabled to
// false. A page that turns into another screen calls touchKeyboard.dismiss().
// No inline script or style: the pages' CSP forbids them.
"use strict";

const touchKeyboard = (() => {
  const FIELDS = "input[data-touch-keyboard], textarea[data-touch-keyboard]";
  // Spanish layout; the accented vowels get a row of their own, as a touch
  // screen has no dead keys.
  const ROWS = [
    ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "backspace"],
    ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p"],
    ["a", "s", "d", "f", "g", "h", "j", "k", "l", "ñ"],
    ["shift", "z", "x", "c", "v", "b", "n", "m", "-", ".", "'"],
    ["á", "é", "í", "ó", "ú", "ü", "space", "done"],
  ];
  const ACTIONS = {
    backspace: { label: "⌫", name: "Borrar" },
    shift: { label: "⇧", name: "Mayúsculas" },
    space: { label: "Espacio", name: "Espacio" },
    done: { label: "Listo", name: "Listo" },
  };

  // Space kept between the field and the keyboard's top edge, in pixels.
  const MARGIN = 16;

  let panel = null;
  let title = null;
  let preview = null;
  let field = null;
  let shifted = false;
  let edited = false;

  function build() {
    panel = document.createElement("div");
    panel.className = "touch-keyboard";
    panel.hidden = true;
    panel.setAttribute("role", "group");
    panel.setAttribute("aria-label", "Teclado en pantalla");
    title = document.createElement("div");
    title.className = "touch-keyboard-field";
    preview = document.createElement("div");
    preview.className = "touch-keyboard-preview";
    preview.setAttribute("aria-hidden", "true");
    panel.append(title, preview);
    for (const keys of ROWS) {
      const row = document.createElement("div");
      row.className = "touch-keyboard-row";
      for (const key of keys) {
        const button = document.createElement("button");
        button.type = "button";
        button.tabIndex = -1;
        button.className = "touch-keyboard-key";
        if (ACTIONS[key]) {
          button.dataset.action = key;
          button.classList.add(`touch-keyboard-${key}`);
          button.textContent = ACTIONS[key].label;
          button.setAttribute("aria-label", ACTIONS[key].name);
        } else {
          button.dataset.key = key;
          button.textContent = key;
        }
        row.append(button);
      }
      panel.append(row);
    }
    // Pressing a key must not move the focus out of the field.
    panel.addEventListener("mousedown", (event) => event.preventDefault());
    panel.addEventListener("click", (event) => {
      const button = event.target.closest("button");
      if (button && field) press(button);
    });
    document.body.append(panel);
  }

  function setShift(on) {
    shifted = on;
    panel.querySelector('[data-action="shift"]').setAttribute("aria-pressed", String(on));
    for (const button of panel.querySelectorAll("[data-key]")) {
      button.textContent = on ? button.dataset.key.toUpperCase() : button.dataset.key;
    }
  }

  function showValue() {
    const empty = field.value === "";
    const shown = field.type === "password" ? "•".repeat([...field.value].length) : field.value;
    preview.textContent = empty ? field.placeholder : shown;
    preview.classList.toggle("touch-keyboard-empty", empty);
  }

  // The name a person reads beside the field: its own label's words.
  function fieldName(target) {
    const named = target.getAttribute("aria-label");
    if (named) return named;
    for (const label of target.labels || []) {
      const words = label.cloneNode(true);
      for (const control of words.querySelectorAll("input, select, textarea, output, button")) control.remove();
      const text = words.textContent.replace(/\s+/g, " ").trim();
      if (text) return text;
    }
    return target.placeholder || target.name || "";
  }

  // Room below the page for the keyboard, and the field scrolled, within
  // its scrolling boxes and then the page, to just above the keys. The room
  // stays once the keys close: taking it away would move the page under the
  // finger whose tap elsewhere closed them.
  // The form's button that sends it comes into sight too when there is room
  // for both, so that what the person typed for can be pressed next.
  function reveal() {
    if (!field) return;
    const height = panel.getBoundingClientRect().height;
    document.body.style.setProperty("--touch-keyboard-room", `${Math.ceil(height)}px`);
    document.body.classList.add("touch-keyboard-room");
    const floor = window.innerHeight - height - MARGIN;
    const box = sightBox(field, floor);
    let shift = box.bottom > floor ? Math.min(box.bottom - floor, box.top - MARGIN) : Math.min(0, box.top - MARGIN);
    for (let box = field.parentElement; shift && box && box !== document.body; box = box.parentElement) {
      if (box.scrollHeight <= box.clientHeight || !/(auto|scroll)/.test(getComputedStyle(box).overflowY)) continue;
      const before = box.scrollTop;
      box.scrollTop += shift;
      shift -= box.scrollTop - before;
    }
    if (shift) window.scrollBy(0, shift);
  }

  // The field's box, stretched down to its form's submit button below it
  // when both fit above `floor`.
  function sightBox(target, floor) {
    const own = target.getBoundingClientRect();
    const send = target.form?.querySelector('button[type="submit"], input[type="submit"]');
    if (!send || send.hidden) return own;
    const button = send.getBoundingClientRect();
    if (button.bottom <= own.bottom || button.bottom - own.top > floor - MARGIN) return own;
    return { top: own.top, bottom: button.bottom };
  }

  // Fields without a selection (number, email) take the whole new value.
  function replace(text, start, end) {
    if (field.selectionStart === null) {
      field.value = field.value.slice(0, start) + text + field.value.slice(end);
    } else {
      field.setRangeText(text, start, end, "end");
    }
    edited = true;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  }

  // Replaces the selection (the caret when empty) with `text`, within the
  // field's maxlength as the browser counts it.
  function insert(text) {
    const { value, maxLength } = field;
    const start = field.selectionStart ?? value.length;
    const end = field.selectionEnd ?? value.length;
    if (maxLength >= 0 && value.length - (end - start) + text.length > maxLength) return;
    replace(text, start, end);
  }

  function erase() {
    const { value } = field;
    let start = field.selectionStart ?? value.length;
    const end = field.selectionEnd ?? value.length;
    if (start === end) {
      if (start === 0) return;
      // A character beyond the first plane is two code units.
      const low = value.charCodeAt(start - 1);
      const high = start > 1 ? value.charCodeAt(start - 2) : 0;
      start -= low >= 0xdc00 && low <= 0xdfff && high >= 0xd800 && high <= 0xdbff ? 2 : 1;
    }
    replace("", start, end);
  }

  function press(button) {
    const { key, action } = button.dataset;
    if (key) {
      insert(shifted ? key.toUpperCase() : key);
      if (shifted) setShift(false);
    } else if (action === "shift") {
      setShift(!shifted);
    } else if (action === "space") {
      insert(" ");
    } else if (action === "backspace") {
      erase();
    } else if (action === "done") {
      field.blur();
      close();
    }
  }

  function open(target) {
    if (!touchKeyboard.enabled) return;
    if (!panel) build();
    if (field !== target) close();
    field = target;
    edited = false;
    // Keeps the system's own on-screen keyboard from showing as well.
    if (!field.hasAttribute("inputmode")) field.inputMode = "none";
    setShift(false);
    title.textContent = fieldName(field);
    showValue();
    panel.hidden = false;
    reveal();
  }

  function close() {
    if (!field) return;
    const closing = field;
    field = null;
    panel.hidden = true;
    if (edited) closing.dispatchEvent(new Event("change", { bubbles: true }));
  }

  // The page turns into another screen (the keypad into the paired table,
  // a form into the board): the keys close and the room they took goes,
  // so that the new screen is laid out and scrolled as if they never came.
  function dismiss() {
    close();
    document.body.classList.remove("touch-keyboard-room");
  }

  document.addEventListener("focusin", (event) => {
    if (event.target.matches(FIELDS)) open(event.target);
  });
  // After Escape the field keeps the focus; a tap brings the keys back.
  document.addEventListener("click", (event) => {
    if (event.target !== field && event.target.matches?.(FIELDS)) open(event.target);
  });
  document.addEventListener("input", (event) => {
    if (event.target === field) showValue();
  });
  document.addEventListener("focusout", (event) => {
    if (event.target === field && !event.relatedTarget?.matches(FIELDS)) close();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && field) close();
  });
  window.addEventListener("resize", reveal);

  return { enabled: true, close, dismiss };
})();
