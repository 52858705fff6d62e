// Offers a text as a file download; the shell asks where to save it (or, under automation, saves
// it into the download folder).

// The engine reads the object URL when the download starts, which happens after the click has
// returned; releasing it at once could cancel the download, so it is released well after.
const releaseAfterMs = 60_000;

export function downloadText(filename: string, text: string, type = 'text/plain;charset=utf-8'): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), releaseAfterMs);
}
