/* A Modbus TCP master on libmodbus, for the gateway's tests: against PORT on 127.0.0.1 and
 * unit UNIT, every function the simulator's map serves, one result a line on standard output.
 *   libmodbus_tcp_client PORT UNIT
 * Exit status 0 when every request was answered, 1 otherwise. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

/* Becomes 1 at the first failed request and is never cleared; main returns it as the exit status,
   so the remaining requests still run after a failure. */
static int failed;

/* Call this straight after the libmodbus request, since the message comes from errno. Success
   prints nothing here. */
static void report(const char* what, int rc) {
  if (rc < 0) {
    printf("%s: error %s\n", what, modbus_strerror(errno));
    failed = 1;
  }
}

static void print_registers(const char* what, const uint16_t* v, int n) {
  printf("%s", what);
  for (int i = 0; i < n; ++i) printf(" %u", v[i]);
  printf("\n");
}

static void print_bits(const char* what, const uint8_t* v, int n) {
  printf("%s", what);
  for (int i = 0; i < n; ++i) printf(" %u", v[i]);
  printf("\n");
}

static void read_registers(modbus_t* ctx, const char* what, int addr, int n) {
  /* libmodbus stores n values without knowing the array's size, so n must not exceed 8. */
  uint16_t v[8];
  const int rc = modbus_read_registers(ctx, addr, n, v);
  report(what, rc);
  /* On failure rc is -1 and v may be unset, so nothing is printed from it. */
  if (rc == n) print_registers(what, v, n);
}

static void read_input_registers(modbus_t* ctx, int addr, int n) {
  uint16_t v[8];
  const int rc = modbus_read_input_registers(ctx, addr, n, v);
  report("input", rc);
  if (rc == n) print_registers("input", v, n);
}

/* Coils, or discrete inputs when inputs is set. */
static void read_bits(modbus_t* ctx, const char* what, int addr, int n, int inputs) {
  /* libmodbus unpacks bits to one byte each, so this holds 8 bits, not 64. */
  uint8_t v[8];
  const int rc = inputs ? modbus_read_input_bits(ctx, addr, n, v) : modbus_read_bits(ctx, addr, n, v);
  report(what, rc);
  if (rc == n) print_bits(what, v, n);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: libmodbus_tcp_client PORT UNIT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  /* The chain stops at the first failing step, which keeps errno for the message and a null
     context out of the later calls. */
  if (!ctx || modbus_set_slave(ctx, atoi(argv[2])) < 0 || modbus_connect(ctx) < 0) {
    fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 5, 0);
  uint16_t regs[8];
  read_registers(ctx, "holding", 0, 3);
  read_input_registers(ctx, 0, 2);
  read_bits(ctx, "coils", 0, 4, 0);
  read_bits(ctx, "discrete", 1, 2, 1);
  report("write register", modbus_write_register(ctx, 2, 4321));
  const uint16_t two[2] = {11, 12};
  report("write registers", modbus_write_registers(ctx, 3, 2, two));
  /* Spans both register writes: a server that stored them returns 4321 11 12. */
  read_registers(ctx, "holding after writes", 2, 3);
  report("write coil", modbus_write_bit(ctx, 1, 1));
  const uint8_t coils[2] = {0, 1};
  report("write coils", modbus_write_bits(ctx, 2, 2, coils));
  /* Likewise coils 1 to 3 should read 1 0 1. */
  read_bits(ctx, "coils after writes", 1, 3, 0);
  /* The result is (value AND 0x00FF) OR (0x0100 AND NOT 0x00FF): 4321 is 0x10E1, giving 0x01E1, or
     481. */
  report("mask write", modbus_mask_write_register(ctx, 2, 0x00FF, 0x0100));
  read_registers(ctx, "holding after mask", 2, 1);
  const uint16_t w[1] = {77};
  /* Writes 77 to register 4 and reads registers 0 and 1, so rc counts the registers read and 77 is
     not among the values printed. */
  const int rc = modbus_write_and_read_registers(ctx, 4, 1, w, 0, 2, regs);
  report("read-write", rc);
  if (rc == 2) print_registers("read-write", regs, 2);
  modbus_close(ctx);
  modbus_free(ctx);
  return failed;
}
