/* A Modbus TCP master on libmodbus, for the gateway's tests: against PORT on 127.0.0.1 and
 * unit UNIT, every function the simulator's map serves, one result a line on standard output.
 *   libmodbus_tcp_client PORT UNIT
 * Exit status 0 when every request was answered, 1 otherwise. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

static int failed;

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

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: libmodbus_tcp_client PORT UNIT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  if (!ctx || modbus_set_slave(ctx, atoi(argv[2])) < 0 || modbus_connect(ctx) < 0) {
    fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 5, 0);
  uint16_t regs[8];
  uint8_t bits[8];
  int rc;
  rc = modbus_read_registers(ctx, 0, 3, regs);
  report("holding", rc);
  if (rc == 3) print_registers("holding", regs, 3);
  rc = modbus_read_input_registers(ctx, 0, 2, regs);
  report("input", rc);
  if (rc == 2) print_registers("input", regs, 2);
  rc = modbus_read_bits(ctx, 0, 4, bits);
  report("coils", rc);
  if (rc == 4) print_bits("coils", bits, 4);
  rc = modbus_read_input_bits(ctx, 1, 2, bits);
  report("discrete", rc);
  if (rc == 2) print_bits("discrete", bits, 2);
  report("write register", modbus_write_register(ctx, 2, 4321));
  const uint16_t two[2] = {11, 12};
  report("write registers", modbus_write_registers(ctx, 3, 2, two));
  rc = modbus_read_registers(ctx, 2, 3, regs);
  report("holding after writes", rc);
  if (rc == 3) print_registers("holding after writes", regs, 3);
  report("write coil", modbus_write_bit(ctx, 1, 1));
  const uint8_t coils[2] = {0, 1};
  report("write coils", modbus_write_bits(ctx, 2, 2, coils));
  rc = modbus_read_bits(ctx, 1, 3, bits);
  report("coils after writes", rc);
  if (rc == 3) print_bits("coils after writes", bits, 3);
  report("mask write", modbus_mask_write_register(ctx, 2, 0x00FF, 0x0100));
  rc = modbus_read_registers(ctx, 2, 1, regs);
  report("holding after mask", rc);
  if (rc == 1) print_registers("holding after mask", regs, 1);
  const uint16_t w[1] = {77};
  rc = modbus_write_and_read_registers(ctx, 4, 1, w, 0, 2, regs);
  report("read-write", rc);
  if (rc == 2) print_registers("read-write", regs, 2);
  modbus_close(ctx);
  modbus_free(ctx);
  return failed;
}
