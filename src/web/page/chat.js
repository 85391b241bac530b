// The chat page: a client of the Velmira server over a WebSocket on the page's own origin.
//
// Each binary WebSocket message carries exactly one chat message, as the Windows-1252 bytes a
// TCP client sends and receives: the code in decimal, the byte 0xF4 (ô), the payload. The page
// decodes every byte to one character and encodes every character back to one byte, so the
// separators below are compared as characters.
//
//   sent      C1 nick ` full name ! PC name       C4 own slot ` nick ! text
//             C2 own nick ": " text               C5 own slot
//             C3 own slot ` nick                  C6 own slot § new nick
//   received  S2 nick              S3 text                 S4 (nick §)...
//             S5 slot § password   S6 full name            S7 PC name
//             S8 nick ` text       S10 left slot § count   S11 C6 bytes § new nick
//             S12, S15, S19, S20 label § text   S13 password   S14, S16 label
//             S17, S21 nothing
//
// Beside them the server sends one text WebSocket message, right after a join's S4: the latest
// public texts said before the join, as JSON, {"earlier":[{"time":ISO 8601 UTC,"text":...}]},
// each text already decoded. They are shown above the live chat, marked as earlier.
//
// Everything received is shown through textContent, never as markup; the moderator password
// (S5, S13) is not kept. Nothing is stored in the browser.
'use strict';

(() => {
  // ---- Windows-1252 -------------------------------------------------------------------------

  // The characters of the bytes 0x80 to 0x9F. The five bytes that Windows-1252 leaves undefined
  // stand for the C1 control of the same number both ways, as in browsers' own windows-1252, so
  // that every received byte string (a nick to address, say) goes back out unchanged.
  const HIGH_BYTES = [
    '\u20AC', '\u0081', '\u201A', '\u0192', '\u201E', '\u2026', '\u2020', '\u2021',
    '\u02C6', '\u2030', '\u0160', '\u2039', '\u0152', '\u008D', '\u017D', '\u008F',
    '\u0090', '\u2018', '\u2019', '\u201C', '\u201D', '\u2022', '\u2013', '\u2014',
    '\u02DC', '\u2122', '\u0161', '\u203A', '\u0153', '\u009D', '\u017E', '\u0178',
  ];
  const HIGH_BYTE_OF = new Map(HIGH_BYTES.map((ch, i) => [ch, 0x80 + i]));

  function decode1252(bytes) {
    let text = '';
    for (const b of bytes) {
      text += b >= 0x80 && b < 0xa0 ? HIGH_BYTES[b - 0x80] : String.fromCharCode(b);
    }
    return text;
  }

  function codePointName(ch) {
    return 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
  }

  // The bytes of `text`, or the first character that Windows-1252 lacks.
  function encode1252(text) {
    const bytes = [];
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      if (cp < 0x80 || (cp >= 0xa0 && cp <= 0xff)) {
        bytes.push(cp);
      } else if (HIGH_BYTE_OF.has(ch)) {
        bytes.push(HIGH_BYTE_OF.get(ch));
      } else {
        return { bad: ch };
      }
    }
    return { bytes: Uint8Array.from(bytes) };
  }

  function isControl(ch) {
    const cp = ch.codePointAt(0);
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
  }

  // A received text as a person reads it: control characters, which could only confuse the
  // line, written as \xNN.
  function shown(text) {
    let out = '';
    for (const ch of text) {
      out += isControl(ch) ? '\\x' + ch.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')
        : ch;
    }
    return out;
  }

  function shownNick(nick) {
    return nick === '' ? '(sin nick)' : shown(nick);
  }

  // ---- The wire ------------------------------------------------------------------------------

  const CODE_SEPARATOR = '\u00F4'; // ô
  const SECTION = '\u00A7'; // §
  const GRAVE = '`';
  const BANG = '!';
  const PUBLIC_LABEL_END = ': ';
  // The server's bounds, which it writes into the page: how many users it lists, the longest nick
  // and text a message carries, and how far into a message it looks for a separator.
  const LIMITS = document.body.dataset;
  const MAX_SLOTS = Number(LIMITS.maxSlots);
  const MAX_NICK = Number(LIMITS.maxNick);
  const MAX_SEPARATOR_POSITION = Number(LIMITS.maxSeparatorPosition);
  const ANONYMOUS_LABEL = '???';
  const ANONYMOUS_DIRECT_LABEL = '????';
  // The longest typed text: what is left of the largest message the server takes once the code,
  // the separators and a nick have their room.
  const MAX_TEXT = Number(LIMITS.maxText);
  const PROFILE_PATIENCE_MS = 2000;
  const MOST_LOG_ENTRIES = 500;
  // How close to its foot the log counts as being there, in pixels.
  const AT_BOTTOM = 40;
  // The waits before connecting again after an unexpected close, in seconds; the last repeats.
  const RECONNECT_DELAYS = [1, 2, 4, 8, 16, 30];
  // Close codes with which the operator keeps the user out (removed, and later kinds): the page
  // says so and does not connect again by itself.
  const KEPT_OUT_FIRST = 4001;
  const KEPT_OUT_LAST = 4099;
  const REMOVED = 4001;
  const BANNED = 4002;
  const TITLE = document.title;

  function message(code, ...parts) {
    return String(code) + CODE_SEPARATOR + parts.join('');
  }

  function numberOf(digits) {
    return /^[0-9]{1,9}$/.test(digits) ? Number(digits) : null;
  }

  // Why `nick` cannot be this user's nick, or null.
  function ownNickProblem(nick) {
    if (nick === '') return 'El nick no puede estar vacío.';
    if (nick.length > MAX_NICK) return `El nick puede tener como mucho ${MAX_NICK} caracteres.`;
    if (/[ \t]/.test(nick)) return 'El nick no puede contener espacios.';
    if ([...nick].some(isControl)) return 'El nick no puede contener caracteres de control.';
    for (const separator of [GRAVE, BANG, SECTION]) {
      if (nick.includes(separator)) {
        return `El nick no puede contener «${separator}»: el servidor corta los mensajes en él.`;
      }
    }
    return null;
  }

  // Why `text`, typed into the field called `what`, cannot go on the wire, or null.
  function encodingProblem(what, text) {
    const result = encode1252(text);
    if (!result.bad) return null;
    const ch = result.bad;
    const named = isControl(ch) ? codePointName(ch) : `«${ch}» (${codePointName(ch)})`;
    return `${what}: el carácter ${named} no existe en Windows-1252. No se ha enviado nada.`;
  }

  function joinProblem(nick, name, pc) {
    for (const [what, text] of [['Nick', nick], ['Nombre completo', name], ['Nombre PC', pc]]) {
      const problem = encodingProblem(what, text);
      if (problem) return problem;
    }
    const nickProblem = ownNickProblem(nick);
    if (nickProblem) return nickProblem;
    if (name.includes(BANG)) {
      return 'El nombre completo no puede contener «!»: el servidor termina el nombre en él.';
    }
    if ([...name, ...pc].some(isControl)) {
      return 'El nombre completo y el nombre PC no pueden contener caracteres de control.';
    }
    // "1ô" nick ` full name !: the ! must lie within the first 255 bytes.
    if (2 + nick.length + 1 + name.length + 1 > MAX_SEPARATOR_POSITION) {
      return 'El nick y el nombre completo juntos pueden tener como mucho 251 caracteres.';
    }
    return null;
  }

  // ---- The page ------------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const ui = {
    status: $('status'),
    closed: $('closed'),
    closedText: $('closed-text'),
    countdown: $('countdown'),
    reconnect: $('reconnect'),
    join: $('join'),
    joinForm: $('join-form'),
    joinNick: $('join-nick'),
    joinName: $('join-name'),
    joinPc: $('join-pc'),
    joinError: $('join-error'),
    joinButton: $('join-button'),
    chat: $('chat'),
    log: $('log'),
    news: $('news'),
    publicForm: $('public-form'),
    publicText: $('public-text'),
    chatError: $('chat-error'),
    users: $('users'),
    userCount: $('user-count'),
    privateForm: $('private-form'),
    privateTarget: $('private-target'),
    privateText: $('private-text'),
    profile: $('profile'),
    nickForm: $('nick-form'),
    newNick: $('new-nick'),
    leave: $('leave'),
  };

  const state = {
    socket: null,
    fields: null, // { nick, name, pc } of the latest join
    slot: null,
    joinSent: false,
    joined: false,
    leaving: false,
    ownNick: '',
    nicks: [],
    chosenNick: null,
    joinNotice: null, // the log's entry of the latest join: the live chat starts there
    shownTexts: [], // the public texts the log has shown, as said (see alreadyShown)
    profiles: [], // { nick, nameShown, timer }
    followLog: true, // the log shows its foot, and keeps showing it as it grows or shrinks
    unread: 0, // messages that came while the tab was hidden
    everJoined: false, // once joined, an unexpected close connects again by itself
    retries: 0, // connections tried since the last join
    retryTimer: 0,
    countdownTimer: 0,
  };

  function platformName() {
    const data = navigator.userAgentData;
    const platform = (data && data.platform) || navigator.platform || 'navegador';
    return 'web ' + platform;
  }

  function setStatus(text) {
    ui.status.textContent = text;
  }

  // One line of the conversation, said at `when`: `parts` are [text, className] pairs, each set
  // as text.
  function makeEntry(kind, parts, when = new Date()) {
    const item = document.createElement('li');
    item.className = 'entry ' + kind;
    const time = document.createElement('time');
    time.dateTime = when.toISOString();
    time.textContent = when.toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' });
    item.append(time, ' ');
    for (const [text, className] of parts) {
      if (className) {
        const span = document.createElement('span');
        span.className = className;
        span.textContent = text;
        item.append(span);
      } else {
        item.append(document.createTextNode(text));
      }
    }
    return item;
  }

  function keepLogBounded() {
    while (ui.log.childElementCount > MOST_LOG_ENTRIES) ui.log.firstElementChild.remove();
  }

  function addEntry(kind, parts) {
    const item = makeEntry(kind, parts);
    ui.log.append(item);
    keepLogBounded();
    if (state.followLog) {
      showFoot();
    } else {
      ui.news.hidden = false;
    }
    return item;
  }

  // ---- Following the conversation ------------------------------------------------------------

  function atFoot() {
    return ui.log.scrollHeight - ui.log.scrollTop - ui.log.clientHeight < AT_BOTTOM;
  }

  function showFoot() {
    state.followLog = true;
    ui.log.scrollTop = ui.log.scrollHeight;
    ui.news.hidden = true;
  }

  // The user's own scrolling decides whether the log follows; a resize keeps it where it was.
  function onLogScroll() {
    state.followLog = atFoot();
    if (state.followLog) ui.news.hidden = true;
  }

  function onResize() {
    if (state.followLog) showFoot();
    // A phone's keyboard that opens shortens the page: the box being typed in stays in view.
    const typing = document.activeElement;
    if (typing && typing.tagName === 'INPUT' && ui.chat.contains(typing)) {
      typing.scrollIntoView({ block: 'nearest' });
    }
  }

  // ---- A hidden tab --------------------------------------------------------------------------

  // A message from someone else: counted in the title while the tab is hidden.
  function countUnread() {
    if (!document.hidden) return;
    state.unread += 1;
    document.title = `(${state.unread}) ${TITLE}`;
  }

  function onVisibility() {
    if (document.hidden) return;
    state.unread = 0;
    document.title = TITLE;
  }

  // Private texts and pokes also show as a desktop notification while the tab is hidden, where
  // the browser allows it; nothing is said when it does not.
  function notify(text) {
    if (!document.hidden || !('Notification' in window)) return;
    if (window.Notification.permission !== 'granted') return;
    try {
      new window.Notification(TITLE, { body: text, tag: 'velmira' });
    } catch (_) {
      // Some browsers allow notifications only from a service worker: then there are none.
    }
  }

  // Asked once, from the user's own click or key: browsers ignore a request made otherwise.
  function askToNotify() {
    if (!('Notification' in window) || window.Notification.permission !== 'default') return;
    try {
      const asked = window.Notification.requestPermission();
      if (asked && asked.catch) asked.catch(() => {});
    } catch (_) {
      // An older browser without the promise form: nothing to do.
    }
  }

  // A line about the chat rather than from someone in it; true, for the message handlers.
  function notice(text) {
    addEntry('notice', [[text]]);
    return true;
  }

  function showError(element, text) {
    element.textContent = text;
  }

  // ---- The list of users ---------------------------------------------------------------------

  function renderUsers() {
    const chosen = state.chosenNick;
    ui.users.replaceChildren();
    state.nicks.forEach((nick, slot) => {
      const option = document.createElement('option');
      option.value = String(slot);
      option.textContent = slot === state.slot ? shownNick(nick) + ' (tú)' : shownNick(nick);
      ui.users.append(option);
    });
    ui.userCount.textContent = String(state.nicks.length);
    const again = chosen === null ? -1 : state.nicks.indexOf(chosen);
    ui.users.selectedIndex = again;
    choose(again >= 0 ? chosen : null);
  }

  function choose(nick) {
    state.chosenNick = nick;
    ui.privateTarget.textContent = nick === null ? '(nadie elegido)' : shownNick(nick);
  }

  // ---- Receiving -----------------------------------------------------------------------------

  function split(payload, separator) {
    const at = payload.indexOf(separator);
    return at < 0 ? null : [payload.slice(0, at), payload.slice(at + 1)];
  }

  function label(text, anonymousMarker) {
    return anonymousMarker && text === anonymousMarker ? 'anónimo' : shownNick(text);
  }

  // "label § text" messages: [kind, from] becomes "[kind de label] text". Those meant for this
  // user alone are notified.
  function labelled(payload, separator, kind, anonymousMarker, alone = true) {
    const parts = split(payload, separator);
    if (!parts) return false;
    const from = label(parts[0], anonymousMarker);
    addEntry('private', [[`[${kind} de `], [from, 'nick'], ['] '], [shown(parts[1])]]);
    countUnread();
    if (alone) notify(`[${kind} de ${from}] ${shown(parts[1])}`);
    return true;
  }

  // A poke or a call for attention, told and notified.
  function poked(text) {
    addEntry('notice poke', [[text]]);
    countUnread();
    notify(text);
    return true;
  }

  // Public text arrives as the sender typed it on the wire; the "nick: " that clients put in
  // front is set off when it names someone in the list.
  function publicParts(payload) {
    const end = payload.indexOf(PUBLIC_LABEL_END);
    const sender = end < 0 ? null : payload.slice(0, end);
    if (sender !== null && state.nicks.includes(sender)) {
      return [[shownNick(sender), 'nick'],
        [PUBLIC_LABEL_END + shown(payload.slice(end + PUBLIC_LABEL_END.length))]];
    }
    return [[shown(payload)]];
  }

  // The public texts this page has shown, in the order they were said, the latest kept.
  function noteShown(text) {
    state.shownTexts.push(text);
    if (state.shownTexts.length > MOST_LOG_ENTRIES) state.shownTexts.shift();
  }

  function publicText(payload) {
    const end = payload.indexOf(PUBLIC_LABEL_END);
    if ((end < 0 ? null : payload.slice(0, end)) !== state.ownNick) countUnread();
    addEntry('public', publicParts(payload));
    noteShown(payload);
    return true;
  }

  // How many of the earlier texts, from the first, the log shows already: after a reconnection
  // the server sends again what this page heard before it lost the connection. The longest
  // run of them that is how the texts shown so far end.
  function alreadyShown(texts) {
    const shownTexts = state.shownTexts;
    for (let end = Math.min(texts.length, shownTexts.length); end > 0; end -= 1) {
      let same = true;
      for (let i = 1; i <= end && same; i += 1) {
        same = texts[end - i] === shownTexts[shownTexts.length - i];
      }
      if (same) return end;
    }
    return 0;
  }

  // The public texts said before this join (the server's text message after S4): under a
  // divider, each with the time it was said and marked "antes", above the live chat, which so
  // far holds the join's own notice. Never counted as unread, never notified.
  function onEarlier(json) {
    let earlier = null;
    try {
      earlier = JSON.parse(json).earlier;
    } catch (error) {
      earlier = null;
    }
    if (!Array.isArray(earlier) || !state.joined) return;
    const valid = earlier.filter((said) => said && typeof said.text === 'string'
      && !Number.isNaN(new Date(said.time).getTime()));
    const items = [];
    for (const said of valid.slice(alreadyShown(valid.map((entry) => entry.text)))) {
      items.push(makeEntry('public earlier', [['antes', 'earlier-mark'], [' '],
        ...publicParts(said.text)], new Date(said.time)));
      noteShown(said.text);
    }
    if (items.length === 0) return;
    const divider = document.createElement('li');
    divider.className = 'divider';
    divider.setAttribute('role', 'separator');
    divider.textContent = 'Mensajes anteriores';
    const liveStart = state.joinNotice && state.joinNotice.parentNode === ui.log
      ? state.joinNotice : null;
    ui.log.insertBefore(divider, liveStart);
    for (const item of items) ui.log.insertBefore(item, liveStart);
    keepLogBounded();
    if (state.followLog) showFoot();
  }

  function onSlotAssign(payload) {
    const parts = split(payload, SECTION);
    const slot = parts && numberOf(parts[0]);
    if (slot === null) return false;
    state.slot = slot;
    if (!state.joinSent) {
      state.joinSent = true;
      const { nick, name, pc } = state.fields;
      send(message(1, nick, GRAVE, name, BANG, pc));
      setStatus('Entrando en el chat…');
    } else if (state.joined) {
      renderUsers();
    }
    return true;
  }

  function onNickList(payload) {
    if (payload !== '' && !payload.endsWith(SECTION)) return false;
    state.nicks = payload === '' ? [] : payload.slice(0, -1).split(SECTION).slice(0, MAX_SLOTS);
    if (state.slot !== null && state.slot < state.nicks.length) {
      state.ownNick = state.nicks[state.slot];
      state.fields.nick = state.ownNick;
    }
    if (!state.joined) {
      state.joined = true;
      state.everJoined = true;
      state.retries = 0;
      enterChat();
      state.joinNotice = addEntry('notice', [[`Has entrado como ${shownNick(state.ownNick)}.`]]);
    }
    renderUsers();
    return true;
  }

  function onUserJoined(payload) {
    if (state.nicks.length < MAX_SLOTS) state.nicks.push(payload);
    renderUsers();
    notice(`${shownNick(payload)} ha entrado en el chat.`);
    return true;
  }

  // S10 names the slot of the latest leave that the server handled and the connections left.
  // The nick there goes only when the list holds more nicks than there are connections: a
  // connection closed before joining also raises S10, and then nobody left the list.
  function onUserLeft(payload) {
    const parts = split(payload, SECTION);
    const slot = parts && numberOf(parts[0]);
    const count = parts && numberOf(parts[1]);
    if (slot === null || count === null) return false;
    if (state.nicks.length > count && slot < state.nicks.length) {
      const [nick] = state.nicks.splice(slot, 1);
      renderUsers();
      notice(`${shownNick(nick)} ha salido del chat (${count} conectados).`);
    }
    return true;
  }

  // S11 copies the C6 bytes from their second byte to the first §: for the one-digit code that
  // is ô and the slot digits, so the slot is what follows the last ô before the §.
  function onNickChanged(payload) {
    const parts = split(payload, SECTION);
    if (!parts) return false;
    const slot = numberOf(parts[0].slice(parts[0].lastIndexOf(CODE_SEPARATOR) + 1));
    const nick = parts[1];
    if (slot !== null && slot === state.slot) {
      if (slot < state.nicks.length) state.nicks[slot] = nick;
      state.ownNick = nick;
      state.fields.nick = nick; // the nick to join with again after a close
      renderUsers();
      notice(`Ahora te llamas ${shownNick(nick)}.`);
      setStatus(`Conectado como ${shownNick(nick)}`);
    } else if (slot !== null && slot < state.nicks.length) {
      const old = state.nicks[slot];
      if (state.chosenNick === old) state.chosenNick = nick;
      state.nicks[slot] = nick;
      renderUsers();
      notice(`${shownNick(old)} ahora se llama ${shownNick(nick)}.`);
    } else {
      notice(`Alguien ahora se llama ${shownNick(nick)}.`);
    }
    return true;
  }

  // S6 and S7 answer the oldest profile question still waiting, in that order.
  function onProfile(isName, value) {
    const what = isName ? 'Nombre completo' : 'Nombre PC';
    const text = value === '' ? '(ninguno)' : shown(value);
    const pending = state.profiles[0];
    if (!pending) {
      notice(`${what}: ${text}`);
      return true;
    }
    addEntry('profile', [[`${what} de `], [shownNick(pending.nick), 'nick'], [`: ${text}`]]);
    if (isName) {
      pending.nameShown = true;
    } else {
      clearTimeout(pending.timer);
      state.profiles.shift();
    }
    return true;
  }

  function onModeration(on) {
    addEntry('moderation', [[on ? 'El moderador ha activado el modo moderado.'
      : 'El moderador ha desactivado el modo moderado.']]);
    return true;
  }

  const HANDLERS = new Map([
    [2, onUserJoined],
    [3, publicText],
    [4, onNickList],
    [5, onSlotAssign],
    [6, (p) => onProfile(true, p)],
    [7, (p) => onProfile(false, p)],
    [8, (p) => labelled(p, GRAVE, 'privado', null)],
    [10, onUserLeft],
    [11, onNickChanged],
    [12, (p) => labelled(p, SECTION, 'directo', ANONYMOUS_DIRECT_LABEL)],
    [13, () => onModeration(true)],
    [14, (p) => poked(`${label(p, ANONYMOUS_LABEL)} te da un toque.`)],
    [15, (p) => labelled(p, SECTION, 'grito', ANONYMOUS_LABEL, false)],
    [16, (p) => poked(`${label(p, ANONYMOUS_LABEL)} te llama la atención.`)],
    [17, (p) => p === '' && onModeration(false)],
    [19, (p) => labelled(p, SECTION, 'susurro', null)],
    [20, (p) => labelled(p, SECTION, 'nota', null)],
    [21, (p) => p === '' && poked('Alguien te avisa.')],
  ]);

  function receive(text) {
    const at = text.indexOf(CODE_SEPARATOR);
    const code = at < 0 ? null : numberOf(text.slice(0, at));
    const handler = code === null ? undefined : HANDLERS.get(code);
    if (!handler || !handler(text.slice(at + 1))) {
      notice('Mensaje no reconocido del servidor: ' + shown(text));
    }
  }

  // ---- Sending -------------------------------------------------------------------------------

  // Every typed field of `text` was checked before the message was built; the rest is wire
  // text or text received, which encodes by construction.
  function send(text) {
    const encoded = encode1252(text);
    if (!encoded.bytes || !state.socket || state.socket.readyState !== WebSocket.OPEN) {
      return false;
    }
    state.socket.send(encoded.bytes);
    return true;
  }

  function connected() {
    return state.joined && state.socket && state.socket.readyState === WebSocket.OPEN;
  }

  function connect() {
    if (state.socket) return;
    stopRetrying();
    const url = new URL('/chat', location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    Object.assign(state, {
      slot: null, joinSent: false, joined: false, leaving: false, nicks: [], chosenNick: null,
      joinNotice: null,
      ownNick: state.fields.nick,
    });
    ui.closed.hidden = true;
    ui.joinButton.disabled = true;
    setStatus('Conectando…');
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('message', (event) => {
      if (socket !== state.socket) return;
      if (typeof event.data === 'string') {
        onEarlier(event.data);
      } else if (event.data instanceof ArrayBuffer) {
        receive(decode1252(new Uint8Array(event.data)));
      }
    });
    socket.addEventListener('close', (event) => {
      if (socket === state.socket) onClosed(event.code);
    });
    state.socket = socket;
  }

  function onClosed(code) {
    const wasJoined = state.joined;
    const left = state.leaving;
    const keptOut = code >= KEPT_OUT_FIRST && code <= KEPT_OUT_LAST;
    state.socket = null;
    state.joined = false;
    for (const pending of state.profiles) clearTimeout(pending.timer);
    state.profiles = [];
    // Nobody is known to be in the chat any more; the list comes again with the next join.
    state.nicks = [];
    renderUsers();
    setChatEnabled(false);
    ui.joinButton.disabled = false;
    let text;
    if (left) {
      text = 'Has salido del chat.';
    } else if (keptOut) {
      text = code === REMOVED ? 'El operador te ha sacado del chat.'
        : code === BANNED ? 'El operador ha bloqueado tu dirección: no puedes entrar en el chat.'
        : 'El operador no te deja entrar en el chat.';
    } else if (wasJoined) {
      text = 'Se ha cerrado la conexión con el servidor.';
    } else {
      text = 'No se ha podido entrar en el chat: la conexión se ha cerrado.';
    }
    setStatus('Sin conexión');
    ui.closedText.textContent = text;
    ui.closed.hidden = false;
    if (wasJoined) notice(text);
    if (!left && !keptOut && state.everJoined) {
      retryLater();
    } else {
      ui.reconnect.textContent = 'Conectar de nuevo';
    }
    ui.reconnect.focus();
  }

  // Connects again after the next wait, showing the seconds left.
  function retryLater() {
    const delay = RECONNECT_DELAYS[Math.min(state.retries, RECONNECT_DELAYS.length - 1)];
    state.retries += 1;
    let left = delay;
    const show = () => {
      ui.countdown.textContent = `Reconectando en ${left} s…`;
    };
    show();
    ui.countdown.hidden = false;
    ui.reconnect.textContent = 'Conectar ahora';
    state.countdownTimer = setInterval(() => {
      left = Math.max(left - 1, 1);
      show();
    }, 1000);
    state.retryTimer = setTimeout(connect, delay * 1000);
  }

  function stopRetrying() {
    clearTimeout(state.retryTimer);
    clearInterval(state.countdownTimer);
    state.retryTimer = 0;
    state.countdownTimer = 0;
    ui.countdown.hidden = true;
  }

  function enterChat() {
    ui.join.hidden = true;
    ui.chat.hidden = false;
    ui.joinError.textContent = '';
    ui.chatError.textContent = '';
    setChatEnabled(true);
    setStatus(`Conectado como ${shownNick(state.ownNick)}`);
    ui.publicText.focus();
  }

  function setChatEnabled(enabled) {
    for (const element of ui.chat.querySelectorAll('input, button, select')) {
      element.disabled = !enabled;
    }
  }

  // Leaves the chat as a client does: C5 with the own slot, then the close.
  function leave() {
    stopRetrying();
    if (!state.socket) return;
    state.leaving = true;
    if (state.joined && state.slot !== null) send(message(5, state.slot));
    state.socket.close(1000);
  }

  // Checks `text` from `input`; on a problem says it and keeps the text where it was typed.
  function checked(input, what, text) {
    const problem = encodingProblem(what, text) ||
      (text.length > MAX_TEXT ? `${what}: como mucho ${MAX_TEXT} caracteres. No se ha enviado nada.`
        : null);
    if (problem) {
      showError(ui.chatError, problem);
      input.focus();
      return false;
    }
    return true;
  }

  // ---- Typed commands -----------------------------------------------------------------------

  // The words of the terminal client, and Spanish ones beside them. "//" at the start sends the
  // line as text, less one "/".
  const COMMANDS = new Map([
    ['msg', privateCommand],
    ['nick', (rest) => changeNick(rest.trim(), ui.publicText)],
    ['whois', profileCommand],
    ['quien', profileCommand],
    ['help', helpCommand],
    ['ayuda', helpCommand],
    ['quit', () => { leave(); return true; }],
    ['salir', () => { leave(); return true; }],
  ]);
  const COMMAND_HELP = 'Órdenes: /msg NICK texto (privado), /nick NUEVO, /quien NICK (o /whois), ' +
    '/help, /quit. Para decir algo que empieza por «/», escribe «//».';

  // The listed user that `typed` names, compared as the server compares nicks (a to z in either
  // case), or null after saying why none.
  function listedNick(typed) {
    const upper = (text) => text.replace(/[a-z]/g, (c) => c.toUpperCase());
    const nick = state.nicks.find((listed) => upper(listed) === upper(typed));
    if (nick !== undefined) return nick;
    showError(ui.chatError, typed === '' ? 'Falta el nick: ' + COMMAND_HELP
      : `${shownNick(typed)} no está en el chat: mira la lista de usuarios.`);
    return null;
  }

  // "NICK rest": the nick and the rest after one blank.
  function nickAndRest(rest) {
    const text = rest.replace(/^ +/, '');
    const blank = text.indexOf(' ');
    return blank < 0 ? [text, ''] : [text.slice(0, blank), text.slice(blank + 1)];
  }

  function privateCommand(rest) {
    const [typed, text] = nickAndRest(rest);
    const nick = listedNick(typed);
    if (nick === null) return false;
    if (text.trim() === '') {
      showError(ui.chatError, `Falta el texto: /msg ${shownNick(nick)} texto`);
      return false;
    }
    return sendPrivate(nick, text, ui.publicText);
  }

  function profileCommand(rest) {
    const nick = listedNick(rest.trim());
    return nick !== null && askProfile(nick);
  }

  function helpCommand() {
    notice(COMMAND_HELP);
    return true;
  }

  // A line that starts with "/": true when it was done and the box may be cleared.
  function runCommand(line) {
    const match = /^\/(\S*)(?: (.*))?$/s.exec(line);
    const word = match ? match[1].toLowerCase() : '';
    const command = COMMANDS.get(word);
    if (!command) {
      showError(ui.chatError, `No existe la orden /${shown(word)}; no se ha enviado nada. ` +
        COMMAND_HELP);
      ui.publicText.focus();
      return false;
    }
    return command(match[2] || '');
  }

  function onPublicSubmit(event) {
    event.preventDefault();
    const line = ui.publicText.value;
    if (!connected() || line.trim() === '') return;
    ui.chatError.textContent = '';
    if (line.startsWith('/') && !line.startsWith('//')) {
      if (runCommand(line)) ui.publicText.value = '';
      return;
    }
    const text = line.startsWith('//') ? line.slice(1) : line;
    if (!checked(ui.publicText, 'Mensaje', text)) return;
    if (send(message(2, state.ownNick, PUBLIC_LABEL_END, text))) {
      ui.publicText.value = '';
      showFoot(); // one's own message comes back to the foot of the log
    }
  }

  // The chosen user, or null after saying why none can be addressed.
  function addressee() {
    const nick = state.chosenNick;
    if (nick === null) {
      showError(ui.chatError, 'Elige antes un usuario de la lista.');
      ui.users.focus();
      return null;
    }
    return nick;
  }

  // Whether `nick` can be written to with `separator` after it, or false after saying why.
  function addressable(nick, separator) {
    if (nick.length > MAX_NICK) {
      showError(ui.chatError, `No se puede escribir a un nick de más de ${MAX_NICK} caracteres.`);
      return false;
    }
    if (separator && nick.includes(separator)) {
      showError(ui.chatError,
        `No se puede escribir en privado a un nick que contiene «${separator}».`);
      return false;
    }
    return true;
  }

  function sendPrivate(nick, text, input) {
    if (!addressable(nick, BANG) || !checked(input, 'Mensaje privado', text)) return false;
    ui.chatError.textContent = '';
    if (!send(message(4, state.slot, GRAVE, nick, BANG, text))) return false;
    state.followLog = true;
    addEntry('mine',
      [['[privado para '], [shownNick(nick), 'nick'], [', enviado] '], [shown(text)]]);
    return true;
  }

  function onPrivateSubmit(event) {
    event.preventDefault();
    const text = ui.privateText.value;
    if (!connected() || text.trim() === '') return;
    const nick = addressee();
    if (nick !== null && sendPrivate(nick, text, ui.privateText)) ui.privateText.value = '';
  }

  function askProfile(nick) {
    if (!addressable(nick, null)) return false;
    ui.chatError.textContent = '';
    if (!send(message(3, state.slot, GRAVE, nick))) return false;
    const pending = { nick, nameShown: false, timer: 0 };
    pending.timer = setTimeout(() => {
      const at = state.profiles.indexOf(pending);
      if (at < 0) return;
      state.profiles.splice(at, 1);
      if (!pending.nameShown) {
        notice(`Sin respuesta sobre ${shownNick(nick)} (¿ya no está en el chat?).`);
      }
    }, PROFILE_PATIENCE_MS);
    state.profiles.push(pending);
    return true;
  }

  function onProfileClick() {
    if (!connected()) return;
    const nick = addressee();
    if (nick !== null) askProfile(nick);
  }

  function changeNick(nick, input) {
    const problem = encodingProblem('Nuevo nick', nick) || ownNickProblem(nick);
    if (problem) {
      showError(ui.chatError, problem);
      input.focus();
      return false;
    }
    ui.chatError.textContent = '';
    return send(message(6, state.slot, SECTION, nick));
  }

  function onNickSubmit(event) {
    event.preventDefault();
    if (connected() && changeNick(ui.newNick.value, ui.newNick)) ui.newNick.value = '';
  }

  function onJoinSubmit(event) {
    event.preventDefault();
    const fields = { nick: ui.joinNick.value, name: ui.joinName.value, pc: ui.joinPc.value };
    const problem = joinProblem(fields.nick, fields.name, fields.pc);
    if (problem) {
      showError(ui.joinError, problem);
      ui.joinNick.focus();
      return;
    }
    ui.joinError.textContent = '';
    state.fields = fields;
    askToNotify();
    connect();
  }

  ui.joinPc.value = platformName();
  ui.joinForm.addEventListener('submit', onJoinSubmit);
  ui.publicForm.addEventListener('submit', onPublicSubmit);
  ui.privateForm.addEventListener('submit', onPrivateSubmit);
  ui.nickForm.addEventListener('submit', onNickSubmit);
  ui.profile.addEventListener('click', onProfileClick);
  ui.leave.addEventListener('click', leave);
  ui.reconnect.addEventListener('click', () => {
    if (state.fields) connect();
    else ui.joinNick.focus();
  });
  ui.log.addEventListener('scroll', onLogScroll, { passive: true });
  ui.news.addEventListener('click', () => {
    showFoot();
    ui.publicText.focus();
  });
  window.addEventListener('resize', onResize);
  if (window.visualViewport) window.visualViewport.addEventListener('resize', onResize);
  if (window.ResizeObserver) new ResizeObserver(onResize).observe(ui.log);
  document.addEventListener('visibilitychange', onVisibility);
  ui.users.addEventListener('change', () => {
    const index = ui.users.selectedIndex;
    choose(index >= 0 && index < state.nicks.length ? state.nicks[index] : null);
  });
  // A tab or window that goes away leaves the chat properly, so the server renumbers the rest.
  window.addEventListener('pagehide', () => {
    if (state.socket && state.joined) leave();
  });
  ui.joinNick.focus();
})();
