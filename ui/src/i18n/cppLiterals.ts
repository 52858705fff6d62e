// Reads the string literals of a C++ source text, for the check that every text the backend writes
// has a template. Only what the backend's own sources use is understood: comments, plain, prefixed
// and raw literals, character literals and digit separators; adjacent literals are joined, as the
// compiler joins them.

const simpleEscapes: Readonly<Record<string, string>> = {
  n: '\n',
  t: '\t',
  r: '\r',
  '0': '\0',
  a: '\x07',
  b: '\b',
  f: '\f',
  v: '\v',
  '\\': '\\',
  '"': '"',
  "'": "'",
  '?': '?',
};

const literalPrefix = /^(?:u8|u|U|L)?R?$/;
const identifierChar = /[A-Za-z0-9_]/;

// The text of a quoted literal whose opening quote is at `start`; returns it and the index after
// its closing quote.
function quoted(source: string, start: number): [string, number] {
  const quote = source[start]!;
  let text = '';
  let i = start + 1;
  while (i < source.length && source[i] !== quote) {
    if (source[i] !== '\\') {
      text += source[i++];
      continue;
    }
    const next = source[i + 1] ?? '';
    const hex = /^x([0-9A-Fa-f]+)/.exec(source.slice(i + 1));
    if (hex) {
      text += String.fromCodePoint(parseInt(hex[1]!, 16));
      i += 1 + hex[0].length;
    } else if (Object.hasOwn(simpleEscapes, next)) {
      text += simpleEscapes[next];
      i += 2;
    } else {
      text += next;
      i += 2;
    }
  }
  return [text, i + 1];
}

// A raw literal R"delim( ... )delim" whose quote is at `start`.
function raw(source: string, start: number): [string, number] {
  const open = source.indexOf('(', start);
  const close = `)${source.slice(start + 1, open)}"`;
  const end = source.indexOf(close, open);
  return [source.slice(open + 1, end), end + close.length];
}

export function stringLiterals(source: string): string[] {
  const found: string[] = [];
  // The literal being joined with the ones right after it; only blanks and comments may stand
  // between them.
  let joined: string | null = null;
  const flush = () => {
    if (joined !== null) found.push(joined);
    joined = null;
  };
  let i = 0;
  while (i < source.length) {
    const c = source[i]!;
    if (source.startsWith('//', i)) {
      const end = source.indexOf('\n', i);
      i = end < 0 ? source.length : end;
    } else if (source.startsWith('/*', i)) {
      i = source.indexOf('*/', i + 2) + 2;
    } else if (/\s/.test(c)) {
      i++;
    } else if (c === '"') {
      const [text, next] = quoted(source, i);
      joined = (joined ?? '') + text;
      i = next;
    } else if (c === "'") {
      flush();
      i = quoted(source, i)[1];
    } else if (identifierChar.test(c)) {
      // A word or a number, digit separators included; a literal's prefix ends where its quote is.
      const part = /[0-9]/.test(c) ? /[A-Za-z0-9_'.]/ : identifierChar;
      let end = i;
      while (end < source.length && part.test(source[end]!)) end++;
      const word = source.slice(i, end);
      if ((source[end] === '"' || source[end] === "'") && literalPrefix.test(word)) {
        if (word.endsWith('R')) {
          const [text, next] = raw(source, end);
          joined = (joined ?? '') + text;
          i = next;
        } else if (source[end] === '"') {
          const [text, next] = quoted(source, end);
          joined = (joined ?? '') + text;
          i = next;
        } else {
          flush();
          i = quoted(source, end)[1];
        }
      } else {
        flush();
        i = end;
      }
    } else {
      flush();
      i++;
    }
  }
  flush();
  return found;
}
