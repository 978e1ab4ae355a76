// Problems the user must hear of, said as a line in the chat by whoever shows the chat (set once at start-up), so
// that the modules that find them need not know the chat.

let sink = null;
const waiting = [];

/* Says `line` (without the "⚠ ") in the chat. Always a task later: a problem found while the page still starts
   up comes before the chat can show it. */
export function notify(line) {
  setTimeout(() => {
    if (sink) sink(line);
    else waiting.push(line);
  }, 0);
}

/* Where notices go from now on; those that came before go there at once, in order. */
export function setNoticeSink(show) {
  sink = show;
  for (const line of waiting.splice(0)) sink(line);
}
