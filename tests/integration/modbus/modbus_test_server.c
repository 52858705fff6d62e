/* A Modbus server (TCP) or slave (RTU on a pty) built on libmodbus, for our client's tests and
 * benchmark. It serves a fixed mapping and has special holding-register addresses:
 *
 *   4096 + n   answers a read of holding registers with exception code n (1..255)
 *   5000       answers after the delay given on the command line, with the registers at 0
 *   5100       never answers
 *   5200       (TCP) first sends a reply carrying the previous transaction id and registers of
 *              0xBEEF, then the real reply with the registers at 0
 *   5300       answers with a well-formed reply of function 4 (read input registers) instead
 *   5400       sends the first half of its reply, and never the rest
 *   5500       answers as another unit (TCP) or slave (RTU): the address in the reply is one more
 *
 * Start-up line on stdout, then it serves until killed:
 *   modbus_test_server tcp DELAY_MS          -> "port N"
 *   modbus_test_server rtu DELAY_MS SLAVE    -> "pty /dev/pts/N"
 *
 * Initial mapping (every test computes the same values):
 *   coil i = (i % 3 == 0), discrete input i = (i % 2 == 1),
 *   holding register i = i * 7 + 1, input register i = 40000 + i.
 */
#define _GNU_SOURCE
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kBits = 2000, kRegisters = 200 };

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* CRC-16/MODBUS, for the RTU replies this server makes up itself. */
static uint16_t crc16(const uint8_t* bytes, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
  }
  return crc;
}

enum Fault { kWhole, kHalf, kOtherUnit };

/* Sends a reply PDU (function code first) framed for the link the query came on, spoilt as
 * `fault` says. */
static int send_pdu(modbus_t* ctx, const uint8_t* query, const uint8_t* pdu, int length, int tcp,
                    enum Fault fault) {
  uint8_t frame[7 + 256 + 2];
  int size = 0;
  if (tcp) {
    memcpy(frame, query, 4); /* transaction and protocol id as asked */
    frame[4] = (uint8_t)((length + 1) >> 8);
    frame[5] = (uint8_t)(length + 1);
    frame[6] = (uint8_t)(query[6] + (fault == kOtherUnit));
    memcpy(frame + 7, pdu, (size_t)length);
    size = 7 + length;
  } else {
    frame[0] = (uint8_t)(query[0] + (fault == kOtherUnit));
    memcpy(frame + 1, pdu, (size_t)length);
    uint16_t crc = crc16(frame, 1 + length);
    frame[1 + length] = (uint8_t)(crc & 0xFF);
    frame[2 + length] = (uint8_t)(crc >> 8);
    size = 3 + length;
  }
  if (fault == kHalf) size /= 2;
  return write(modbus_get_socket(ctx), frame, (size_t)size) == size ? 0 : -1;
}

static modbus_mapping_t* make_mapping(void) {
  modbus_mapping_t* m = modbus_mapping_new(kBits, kBits, kRegisters, kRegisters);
  if (!m) return NULL;
  for (int i = 0; i < kBits; ++i) {
    m->tab_bits[i] = (i % 3 == 0);
    m->tab_input_bits[i] = (i % 2 == 1);
  }
  for (int i = 0; i < kRegisters; ++i) {
    m->tab_registers[i] = (uint16_t)(i * 7 + 1);
    m->tab_input_registers[i] = (uint16_t)(40000 + i);
  }
  return m;
}

/* Answers one request; returns -1 when the link is gone. */
static int serve_one(modbus_t* ctx, modbus_mapping_t* map, long delay_ms, int tcp) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  int rc = modbus_receive(ctx, query);
  if (rc == 0) return 0; /* addressed to another slave: ignored */
  if (rc < 0) return -1;
  int h = modbus_get_header_length(ctx);
  int function = query[h];
  int address = (query[h + 1] << 8) | query[h + 2];
  if (function == MODBUS_FC_READ_HOLDING_REGISTERS) {
    int quantity = (query[h + 3] << 8) | query[h + 4];
    if (address > 4096 && address <= 4096 + 255) {
      return modbus_reply_exception(ctx, query, (unsigned)(address - 4096)) < 0 ? -1 : 0;
    }
    if (address == 5100) return 0;
    if ((address == 5300 || address == 5400 || address == 5500) && quantity <= 100) {
      uint8_t pdu[2 + 200];
      pdu[0] = address == 5300 ? MODBUS_FC_READ_INPUT_REGISTERS : MODBUS_FC_READ_HOLDING_REGISTERS;
      pdu[1] = (uint8_t)(2 * quantity);
      memset(pdu + 2, 0, (size_t)(2 * quantity));
      enum Fault fault = address == 5400 ? kHalf : address == 5500 ? kOtherUnit : kWhole;
      return send_pdu(ctx, query, pdu, 2 + 2 * quantity, tcp, fault);
    }
    if (address == 5000 || address == 5200) {
      if (address == 5000) sleep_ms(delay_ms);
      if (address == 5200 && tcp && quantity <= 100) {
        uint8_t stale[7 + 2 + 200];
        int tid = ((query[0] << 8) | query[1]) - 1;
        int length = 3 + 2 * quantity;
        stale[0] = (uint8_t)(tid >> 8);
        stale[1] = (uint8_t)tid;
        stale[2] = 0;
        stale[3] = 0;
        stale[4] = (uint8_t)(length >> 8);
        stale[5] = (uint8_t)length;
        stale[6] = query[6];
        stale[7] = MODBUS_FC_READ_HOLDING_REGISTERS;
        stale[8] = (uint8_t)(2 * quantity);
        for (int i = 0; i < quantity; ++i) {
          stale[9 + 2 * i] = 0xBE;
          stale[10 + 2 * i] = 0xEF;
        }
        if (write(modbus_get_socket(ctx), stale, (size_t)(6 + length)) < 0) return -1;
      }
      query[h + 1] = 0;
      query[h + 2] = 0;
    }
  }
  return modbus_reply(ctx, query, rc, map) < 0 ? -1 : 0;
}

static int run_tcp(long delay_ms) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = make_mapping();
  if (!ctx || !map) return 1;
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) {
    fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  struct sockaddr_in bound;
  socklen_t size = sizeof bound;
  if (getsockname(listener, (struct sockaddr*)&bound, &size) != 0) return 1;
  printf("port %d\n", ntohs(bound.sin_port));
  fflush(stdout);
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) return 1;
    while (serve_one(ctx, map, delay_ms, 1) == 0) {
    }
    close(modbus_get_socket(ctx));
    modbus_set_socket(ctx, -1);
  }
}

static int run_rtu(long delay_ms, int slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  struct termios tio;
  if (tcgetattr(master, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
  }
  /* The device name is never opened: the slave works on the pty's master side directly. */
  modbus_t* ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
  modbus_mapping_t* map = make_mapping();
  if (!ctx || !map) return 1;
  modbus_set_slave(ctx, slave);
  modbus_set_socket(ctx, master);
  printf("pty %s\n", ptsname(master));
  fflush(stdout);
  for (;;) {
    if (serve_one(ctx, map, delay_ms, 0) < 0) {
      /* EIO while nobody holds the other side open: wait for the next opener. */
      sleep_ms(5);
    }
  }
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "tcp") == 0) return run_tcp(atol(argv[2]));
  if (argc >= 4 && strcmp(argv[1], "rtu") == 0) return run_rtu(atol(argv[2]), atoi(argv[3]));
  fprintf(stderr, "usage: %s tcp DELAY_MS | rtu DELAY_MS SLAVE\n", argv[0]);
  return 2;
}
