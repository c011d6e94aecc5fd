/* Test-only modem-line shim (LD_PRELOAD, or linked into a test binary): answers TIOCMGET,
 * TIOCMBIS and TIOCMBIC on pty descriptors with an emulated two-wire bus device behind the
 * lines RTS (clock) and DTR (data out), DSR reading the data line back. A cleared bit is the
 * line high.
 *
 *   KX_FAKEMODEM_ADDRESS  bus address to acknowledge, hex ("41", "20") or "none"; unset: every
 *                         request goes to the real ioctl (a pty then refuses them).
 *   KX_FAKEMODEM_LOG      file that gets one line "<address> <register> <value>" (hex) for
 *                         every acknowledged three-byte write.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define BIT_DTR 0x002
#define BIT_RTS 0x004
#define BIT_DSR 0x100

typedef int (*real_ioctl_fn)(int, unsigned long, ...);

static pthread_mutex_t bus_lock = PTHREAD_MUTEX_INITIALIZER;
static int word = 0;          /* RTS and DTR as set by the host */
static int receiving = 0;     /* between start and stop, addressed so far */
static int bit_count = 0;
static int in_ack_slot = 0;
static int ack_low = 0;       /* the device pulls the data line low */
static int byte_index = 0;
static unsigned current = 0;
static unsigned bytes[3];

static int is_pty(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

static int wanted_address(void) {
  const char* text = getenv("KX_FAKEMODEM_ADDRESS");
  if (text == NULL || strcmp(text, "none") == 0) return -1;
  return (int)strtol(text, NULL, 16);
}

static void log_write(void) {
  const char* path = getenv("KX_FAKEMODEM_LOG");
  if (path == NULL || *path == '\0') return;
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  fprintf(out, "%02x %02x %02x\n", bytes[0] >> 1, bytes[1], bytes[2]);
  fclose(out);
}

static void on_change(int old_word, int new_word) {
  const int scl_was = (old_word & BIT_RTS) == 0, scl = (new_word & BIT_RTS) == 0;
  const int sda_was = (old_word & BIT_DTR) == 0, sda = (new_word & BIT_DTR) == 0;
  if (scl_was && scl && sda_was != sda) {
    /* data changing while the clock is high: start (falling) or stop (rising) */
    receiving = !sda;
    bit_count = 0;
    byte_index = 0;
    current = 0;
    in_ack_slot = 0;
    ack_low = 0;
    return;
  }
  if (!receiving) return;
  if (!scl_was && scl) {
    if (!in_ack_slot && bit_count < 8) {
      current = (current << 1) | (unsigned)sda;
      ++bit_count;
    }
  } else if (scl_was && !scl) {
    if (in_ack_slot) {
      in_ack_slot = 0;
      ack_low = 0;
      bit_count = 0;
      current = 0;
      if (++byte_index >= 3) receiving = 0;
    } else if (bit_count == 8) {
      bytes[byte_index] = current & 0xFF;
      int ack = 1;
      if (byte_index == 0) {
        const int address = wanted_address();
        ack = address >= 0 && bytes[0] == (unsigned)((address & 0x7F) << 1);
      }
      if (!ack) {
        receiving = 0;
        return;
      }
      in_ack_slot = 1;
      ack_low = 1;
      if (byte_index == 2) log_write();
    }
  }
}

int ioctl(int fd, unsigned long request, ...) {
  static real_ioctl_fn real = NULL;
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (real == NULL) real = (real_ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  if ((request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC) &&
      getenv("KX_FAKEMODEM_ADDRESS") != NULL && is_pty(fd)) {
    int* value = (int*)argument;
    pthread_mutex_lock(&bus_lock);
    if (request == TIOCMGET) {
      *value = word | (ack_low ? 0 : BIT_DSR);
    } else {
      const int old_word = word;
      word = request == TIOCMBIS ? (word | *value) : (word & ~*value);
      on_change(old_word, word);
    }
    pthread_mutex_unlock(&bus_lock);
    return 0;
  }
  return real(fd, request, argument);
}
