/*
 * libmodbus RTU server used as an interoperation peer.
 *
 * Usage:
 *   libmodbus_rtu_server --device PATH [--slave N] [--baud B] [--parity N|E|O]
 *                        [--data-bits 7|8] [--stop-bits 1|2] [--debug]
 * Defaults: slave 1, 19200 baud, parity N, 8 data bits, 1 stop bit. On a
 * pseudo-terminal keep parity N: the kernel refuses parity there and libmodbus
 * then fails to open the port.
 *
 * Register map (100 entries per table, protocol addresses 0..99; anything
 * outside is answered by libmodbus with exception 2):
 *   coils            i: 1 when i % 3 == 0, else 0   (first byte on the wire 0x49)
 *   discrete inputs  i: 1 when i % 4 == 1, else 0   (first byte on the wire 0x22)
 *   holding regs     i: 1000 + i
 *   input regs       i: 2000 + i
 *
 * Output contract (stdout, one line each, flushed at once):
 *   READY                         the port is open and requests are served
 *   WROTE coils|hr A N v0 .. vN-1 a write request (function 5, 6, 15, 16, 22, 23,
 *                                 also as broadcast) covering addresses A..A+N-1
 *                                 inside the map was served; the values are the
 *                                 map's content after it
 *   MAP coils|di|hr|ir v0 .. v99  on SIGUSR1, the whole map, one line per table,
 *   END                           followed by END
 * Errors go to stderr. The server runs until SIGTERM/SIGINT or until the far end
 * of the line goes away; it exits 0 then, 1 when the port cannot be opened and
 * 2 on a usage error.
 */
#include <errno.h>
#include <getopt.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMapSize = 100 };

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t dump_requested = 0;

static void on_stop(int sig)
{
    (void)sig;
    stop_requested = 1;
}

static void on_dump(int sig)
{
    (void)sig;
    dump_requested = 1;
}

static void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: the wait for a request should end early on a signal. */
    sigaction(sig, &sa, NULL);
}

static void print_bits(const char *prefix, const uint8_t *bits, int first, int count)
{
    printf("%s", prefix);
    for (int i = first; i < first + count; ++i)
        printf(" %d", bits[i] ? 1 : 0);
    printf("\n");
}

static void print_registers(const char *prefix, const uint16_t *regs, int first, int count)
{
    printf("%s", prefix);
    for (int i = first; i < first + count; ++i)
        printf(" %u", (unsigned)regs[i]);
    printf("\n");
}

static void dump_map(const modbus_mapping_t *map)
{
    print_bits("MAP coils", map->tab_bits, 0, kMapSize);
    print_bits("MAP di", map->tab_input_bits, 0, kMapSize);
    print_registers("MAP hr", map->tab_registers, 0, kMapSize);
    print_registers("MAP ir", map->tab_input_registers, 0, kMapSize);
    printf("END\n");
}

static unsigned word_at(const uint8_t *p)
{
    return ((unsigned)p[0] << 8) | p[1];
}

static int inside(unsigned addr, unsigned count, unsigned max_count)
{
    return count >= 1 && count <= max_count && addr + count <= kMapSize;
}

/* Reports a served write; the range checks mirror those with which libmodbus
 * answers an exception instead, so that only applied writes are reported. */
static void report_write(const uint8_t *req, int header, const modbus_mapping_t *map)
{
    const uint8_t *pdu = req + header;
    char prefix[64];
    unsigned addr = word_at(pdu + 1);
    switch (pdu[0]) {
    case 0x05: {
        unsigned value = word_at(pdu + 3);
        if (addr < kMapSize && (value == 0xFF00 || value == 0x0000)) {
            snprintf(prefix, sizeof prefix, "WROTE coils %u 1", addr);
            print_bits(prefix, map->tab_bits, (int)addr, 1);
        }
        break;
    }
    case 0x0F: {
        unsigned count = word_at(pdu + 3);
        if (inside(addr, count, MODBUS_MAX_WRITE_BITS)) {
            snprintf(prefix, sizeof prefix, "WROTE coils %u %u", addr, count);
            print_bits(prefix, map->tab_bits, (int)addr, (int)count);
        }
        break;
    }
    case 0x06:
    case 0x16:
        if (addr < kMapSize) {
            snprintf(prefix, sizeof prefix, "WROTE hr %u 1", addr);
            print_registers(prefix, map->tab_registers, (int)addr, 1);
        }
        break;
    case 0x10: {
        unsigned count = word_at(pdu + 3);
        if (inside(addr, count, MODBUS_MAX_WRITE_REGISTERS)) {
            snprintf(prefix, sizeof prefix, "WROTE hr %u %u", addr, count);
            print_registers(prefix, map->tab_registers, (int)addr, (int)count);
        }
        break;
    }
    case 0x17: {
        unsigned read_count = word_at(pdu + 3);
        unsigned write_addr = word_at(pdu + 5);
        unsigned write_count = word_at(pdu + 7);
        if (inside(addr, read_count, MODBUS_MAX_WR_READ_REGISTERS) &&
            inside(write_addr, write_count, MODBUS_MAX_WR_WRITE_REGISTERS)) {
            snprintf(prefix, sizeof prefix, "WROTE hr %u %u", write_addr, write_count);
            print_registers(prefix, map->tab_registers, (int)write_addr, (int)write_count);
        }
        break;
    }
    default:
        break;
    }
}

static void usage(void)
{
    fprintf(stderr,
            "usage: libmodbus_rtu_server --device PATH [--slave N] [--baud B] "
            "[--parity N|E|O] [--data-bits 7|8] [--stop-bits 1|2] [--debug]\n");
}

int main(int argc, char **argv)
{
    const char *device = NULL;
    int slave = 1, baud = 19200, data_bits = 8, stop_bits = 1, debug = 0;
    char parity = 'N';

    static const struct option options[] = {
        {"device", required_argument, NULL, 'd'},   {"slave", required_argument, NULL, 's'},
        {"baud", required_argument, NULL, 'b'},     {"parity", required_argument, NULL, 'p'},
        {"data-bits", required_argument, NULL, 'w'}, {"stop-bits", required_argument, NULL, 't'},
        {"debug", no_argument, NULL, 'g'},          {NULL, 0, NULL, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, NULL)) != -1) {
        switch (opt) {
        case 'd': device = optarg; break;
        case 's': slave = atoi(optarg); break;
        case 'b': baud = atoi(optarg); break;
        case 'p': parity = optarg[0]; break;
        case 'w': data_bits = atoi(optarg); break;
        case 't': stop_bits = atoi(optarg); break;
        case 'g': debug = 1; break;
        default: usage(); return 2;
        }
    }
    if (device == NULL || optind != argc || (parity != 'N' && parity != 'E' && parity != 'O')) {
        usage();
        return 2;
    }
    /* The test reads this output through a pipe: every line must leave at once. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    install(SIGTERM, on_stop);
    install(SIGINT, on_stop);
    install(SIGUSR1, on_dump);

    modbus_mapping_t *map = modbus_mapping_new(kMapSize, kMapSize, kMapSize, kMapSize);
    modbus_t *ctx = modbus_new_rtu(device, baud, parity, data_bits, stop_bits);
    if (map == NULL || ctx == NULL) {
        fprintf(stderr, "setup failed: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < kMapSize; ++i) {
        map->tab_bits[i] = (i % 3 == 0) ? 1 : 0;
        map->tab_input_bits[i] = (i % 4 == 1) ? 1 : 0;
        map->tab_registers[i] = (uint16_t)(1000 + i);
        map->tab_input_registers[i] = (uint16_t)(2000 + i);
    }
    modbus_set_debug(ctx, debug);
    modbus_set_slave(ctx, slave);
    /* A bounded wait for each request lets the loop notice the stop and dump flags. */
    modbus_set_indication_timeout(ctx, 0, 50000);
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "cannot open %s: %s\n", device, modbus_strerror(errno));
        modbus_free(ctx);
        modbus_mapping_free(map);
        return 1;
    }
    printf("READY\n");

    const int header = modbus_get_header_length(ctx);
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_requested) {
        if (dump_requested) {
            dump_requested = 0;
            dump_map(map);
        }
        int rc = modbus_receive(ctx, req);
        if (rc > 0) {
            if (modbus_reply(ctx, req, rc, map) >= 0)
                report_write(req, header, map);
        } else if (rc == -1) {
            int err = errno;
            /* The line is gone (end of file, hang-up): leave instead of spinning. */
            if (err == ECONNRESET || err == EIO || err == EBADF || err == ENXIO) {
                if (debug)
                    fprintf(stderr, "line closed: %s\n", modbus_strerror(err));
                break;
            }
            if (debug && err != ETIMEDOUT)
                fprintf(stderr, "receive: %s\n", modbus_strerror(err));
        }
        /* rc == 0: a frame for another slave, ignored. */
    }

    modbus_close(ctx);
    modbus_free(ctx);
    modbus_mapping_free(map);
    return 0;
}
