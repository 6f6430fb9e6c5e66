// The page's one WebSocket to the service. It lives in window.ws because the desktop shell
// sends its global hotkeys by evaluating a script that writes to window.ws; a reconnect
// therefore has to replace window.ws, or the shell would keep writing to a dead socket.

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 8000;

export function socketUrl(loc = window.location) {
  const secure = loc.protocol === 'https:';
  // Opened from disk (file://) there is no host to return to; the service's default port
  // is the best guess.
  const host = loc.host || 'localhost:8080';
  return `${secure ? 'wss' : 'ws'}://${host}/ws`;
}

/**
 * Keeps one socket open, re-opening it with back-off after every close.
 * handlers: onOpen({ afterOutage }), onClose(), onMessage(obj), onStatus({state, retryAt}).
 * afterOutage: the socket had been open before and the service could not be reached at
 * least once since it closed.
 */
export function startConnection(handlers) {
  let attempt = 0;
  let everOpened = false;
  let unreachable = false;
  let current = null;
  let retryTimer = null;

  function open() {
    retryTimer = null;
    handlers.onStatus({ state: 'connecting' });
    let sock;
    try {
      sock = new WebSocket(socketUrl());
    } catch (err) {
      unreachable = true;
      scheduleRetry();
      return;
    }
    current = sock;
    window.ws = sock;

    let opened = false;
    sock.addEventListener('open', () => {
      if (sock !== current) return;
      opened = true;
      attempt = 0;
      const afterOutage = everOpened && unreachable;
      everOpened = true;
      unreachable = false;
      handlers.onStatus({ state: 'open' });
      handlers.onOpen({ afterOutage });
    });
    sock.addEventListener('message', (event) => {
      if (sock !== current || typeof event.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch (err) {
        console.warn('Ignoring a message that is not JSON');
        return;
      }
      if (msg && typeof msg === 'object' && typeof msg.type === 'string') handlers.onMessage(msg);
    });
    sock.addEventListener('close', () => {
      if (sock !== current) return;
      if (!opened) unreachable = true;
      current = null;
      handlers.onClose?.();
      scheduleRetry();
    });
    // 'error' is always followed by 'close', which does the work.
  }

  function scheduleRetry() {
    const base = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** attempt);
    attempt += 1;
    const delay = Math.round(base * (0.8 + Math.random() * 0.4));
    handlers.onStatus({ state: 'closed', retryAt: Date.now() + delay });
    clearTimeout(retryTimer);
    retryTimer = setTimeout(open, delay);
  }

  open();

  return {
    /** Sends obj as JSON; false when there is no open socket. */
    send(obj) {
      const sock = current;
      if (!sock || sock.readyState !== WebSocket.OPEN) return false;
      sock.send(JSON.stringify(obj));
      return true;
    },
    isOpen() {
      return !!current && current.readyState === WebSocket.OPEN;
    },
    /** Skips the rest of the back-off wait. */
    retryNow() {
      if (current) return;
      clearTimeout(retryTimer);
      attempt = 0;
      open();
    },
  };
}
