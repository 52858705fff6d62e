// Draws the brand logo (grey block capitals TOVIK, two red squares at the upper left, transparent
// background) and writes it as an 8-bit RGBA PNG without text chunks. Run once with `npm run logo`;
// the PNG is committed, so the page build never depends on this script.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const W = 1024;
const H = 213;
const GREY = [0x5e, 0x63, 0x6b];
const RED = [0xe6, 0x21, 0x29];
const SS = 4; // samples per pixel edge, for smooth diagonals

const rect = (x, y, w, h) => (px, py) => px >= x && px < x + w && py >= y && py < y + h;

const polygon = (points) => (px, py) => {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > py !== yj > py && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};

const roundedRect = (x, y, w, h, r) => (px, py) => {
  if (!rect(x, y, w, h)(px, py)) return false;
  const cx = Math.min(Math.max(px, x + r), x + w - r);
  const cy = Math.min(Math.max(py, y + r), y + h - r);
  return (px - cx) ** 2 + (py - cy) ** 2 <= r * r;
};

const minus = (a, b) => (px, py) => a(px, py) && !b(px, py);

const TOP = 24;
const HEIGHT = 181;
const STROKE = 46;
const BOTTOM = TOP + HEIGHT;

function letters(x0) {
  const shapes = [];
  let x = x0;
  // T
  shapes.push(rect(x, TOP, 156, STROKE), rect(x + 55, TOP, STROKE, HEIGHT));
  x += 156 + 34;
  // O
  shapes.push(
    minus(roundedRect(x, TOP, 164, HEIGHT, 34), roundedRect(x + STROKE, TOP + STROKE, 164 - 2 * STROKE, HEIGHT - 2 * STROKE, 8)),
  );
  x += 164 + 30;
  // V
  shapes.push(
    polygon([
      [x, TOP],
      [x + 50, TOP],
      [x + 84, BOTTOM - 58],
      [x + 118, TOP],
      [x + 168, TOP],
      [x + 110, BOTTOM],
      [x + 58, BOTTOM],
    ]),
  );
  x += 168 + 30;
  // I
  shapes.push(rect(x, TOP, STROKE, HEIGHT));
  x += STROKE + 34;
  // K
  shapes.push(
    rect(x, TOP, STROKE, HEIGHT),
    polygon([
      [x + STROKE - 2, TOP + 96],
      [x + 104, TOP],
      [x + 160, TOP],
      [x + STROKE - 2, TOP + 150],
    ]),
    polygon([
      [x + 70, TOP + 88],
      [x + 164, BOTTOM],
      [x + 108, BOTTOM],
      [x + 40, TOP + 118],
    ]),
  );
  return shapes;
}

const grey = letters(128);
const red = [rect(16, 10, 40, 40), rect(66, 10, 40, 40)];

const pixels = Buffer.alloc(W * H * 4);
for (let y = 0; y < H; y++) {
  for (let x = 0; x < W; x++) {
    let g = 0;
    let r = 0;
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const px = x + (sx + 0.5) / SS;
        const py = y + (sy + 0.5) / SS;
        if (red.some((s) => s(px, py))) r++;
        else if (grey.some((s) => s(px, py))) g++;
      }
    }
    const cover = r + g;
    if (cover === 0) continue;
    const colour = r >= g ? RED : GREY;
    const i = (y * W + x) * 4;
    pixels[i] = colour[0];
    pixels[i + 1] = colour[1];
    pixels[i + 2] = colour[2];
    pixels[i + 3] = Math.round((255 * cover) / (SS * SS));
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}

// Each row takes the "Up" filter: the letters are mostly vertical runs, which it turns into zeros.
const stride = W * 4;
const filtered = Buffer.alloc(H * (stride + 1));
for (let y = 0; y < H; y++) {
  filtered[y * (stride + 1)] = 2;
  for (let i = 0; i < stride; i++) {
    const above = y > 0 ? pixels[(y - 1) * stride + i] : 0;
    filtered[y * (stride + 1) + 1 + i] = (pixels[y * stride + i] - above) & 0xff;
  }
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr.set([8, 6, 0, 0, 0], 8);
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(filtered, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
const out = new URL('../src/assets/tovik.png', import.meta.url);
writeFileSync(out, png);
console.log(`wrote ${out.pathname} (${png.length} bytes)`);
