// The access token that a link carries after "#", for every page opened by
// one: the replay screens, the scoreboard, the viewer page and the Center's
// control page. The browser never sends the fragment, so the page reads it.
// A link cut, garbled or forged on its way gives no usable token: what its
// percent escapes decode to must be a bearer token (RFC 6750's b64token),
// for a line break, NUL or a character beyond Latin-1 would make the
// request that carries it throw, and no server issues anything else. Nor
// is any token longer than LONGEST: every server issues 43 characters and
// takes none longer than this for a token, and a longer one would only
// swell the header that carries it past what a server reads (a
// 200,000-character link got "HTTP 431" instead of the page's access
// message).
"use strict";

const AccessLink = (() => {
  const TOKEN = /^[A-Za-z0-9\-._~+/]+=*$/;
  const LONGEST = 100;

  function usable(text) {
    return text.length <= LONGEST && TOKEN.test(text);
  }

  // The link's token: "" when the address has none, null when what it
  // carries cannot be a token.
  function token() {
    const fragment = location.hash.slice(1);
    if (!fragment) return "";
    // Each character of a token is written in at most three.
    if (fragment.length > 3 * LONGEST) return null;
    let text;
    try {
      text = decodeURIComponent(fragment);
    } catch {
      return null;
    }
    return usable(text) ? text : null;
  }

  // The link's token, kept in `storage` under `key` for the reloads of the
  // page and taken out of the visible address (history, shared screens); a
  // link without one gives the token kept before, or "". Null as above: a
  // broken link never falls back on an earlier token.
  function take(storage, key) {
    const given = token();
    if (given === null) return null;
    if (given) {
      storage.setItem(key, given);
      history.replaceState(null, "", location.pathname + location.search);
      return given;
    }
    const kept = storage.getItem(key) || "";
    return usable(kept) ? kept : "";
  }

  return { token, take };
})();
