/*
 * libmodbus RTU client used as an interoperation peer: runs a sequence of
 * requests given on the command line and prints one result line per command.
 *
 * Usage:
 *   libmodbus_rtu_client --device PATH [--slave N] [--baud B] [--parity N|E|O]
 *                        [--data-bits 7|8] [--stop-bits 1|2] [--timeout-ms T]
 *                        [--debug] COMMAND...
 * Defaults: slave 1, 19200 baud, parity N, 8 data bits, 1 stop bit, 500 ms.
 *
 * Commands (numbers are decimal, or hexadecimal with 0x):
 *   read-coils A N | read-di A N | read-hr A N | read-ir A N
 *   write-coil A V | write-coils A V... | write-hr A V | write-hrs A V...
 *   mask A AND OR                 mask write register
 *   rw RA RN WA V...              read RN registers at RA, write V... at WA
 *   report-id                     report slave id
 *   raw HH HH ...                 hexadecimal bytes from the address on, without
 *                                 the CRC (which is appended); "0103000000 0A"
 *                                 and "01 03 00" are both accepted
 *   slave N                       address the following requests to N
 *   sleep MS                      pause
 *
 * Result lines (stdout), exactly one per command, in order:
 *   OK [values...]   reads give bits as 0/1 and registers in decimal; report-id
 *                    and raw give the reply's bytes in hexadecimal (raw: from
 *                    the address byte on, without the CRC); writes, slave and
 *                    sleep give a bare OK
 *   EXC <code>       the server answered with exception <code>
 *   ERR <reason>     timeout, bad-crc, bad-data, bad-exception, unknown-exception,
 *                    too-much-data, bad-slave, ignored (reply from another
 *                    slave), or libmodbus's text
 * Exit status: 0 once every command ran, 1 when the port cannot be opened,
 * 2 on a usage error (nothing is sent then).
 */
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxValues = 2048 };

typedef enum {
    CMD_READ_COILS, CMD_READ_DI, CMD_READ_HR, CMD_READ_IR,
    CMD_WRITE_COIL, CMD_WRITE_COILS, CMD_WRITE_HR, CMD_WRITE_HRS,
    CMD_MASK, CMD_RW, CMD_REPORT_ID, CMD_RAW, CMD_SLAVE, CMD_SLEEP
} command_kind;

typedef struct {
    const char *name;
    command_kind kind;
    int min_args; /* numbers after the keyword */
    int max_args; /* -1: unbounded */
} command_def;

static const command_def kCommands[] = {
    {"read-coils", CMD_READ_COILS, 2, 2}, {"read-di", CMD_READ_DI, 2, 2},
    {"read-hr", CMD_READ_HR, 2, 2},       {"read-ir", CMD_READ_IR, 2, 2},
    {"write-coil", CMD_WRITE_COIL, 2, 2}, {"write-coils", CMD_WRITE_COILS, 2, -1},
    {"write-hr", CMD_WRITE_HR, 2, 2},     {"write-hrs", CMD_WRITE_HRS, 2, -1},
    {"mask", CMD_MASK, 3, 3},             {"rw", CMD_RW, 4, -1},
    {"report-id", CMD_REPORT_ID, 0, 0},   {"raw", CMD_RAW, 2, -1},
    {"slave", CMD_SLAVE, 1, 1},           {"sleep", CMD_SLEEP, 1, 1},
};

typedef struct {
    const command_def *def;
    int count;
    long args[kMaxValues];
} command;

static int parse_number(const char *text, long *out)
{
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0' || !isxdigit((unsigned char)*text))
        return 0;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, base);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0xFFFF)
        return 0;
    *out = value;
    return 1;
}

/* Appends the bytes of a token of hexadecimal digit pairs; 0 when it is not one. */
static int parse_hex_bytes(const char *text, command *cmd)
{
    size_t len = strlen(text);
    if (len == 0 || len % 2 != 0)
        return 0;
    for (size_t i = 0; i < len; ++i)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    for (size_t i = 0; i < len; i += 2) {
        if (cmd->count >= kMaxValues)
            return 0;
        char pair[3] = {text[i], text[i + 1], '\0'};
        cmd->args[cmd->count++] = strtol(pair, NULL, 16);
    }
    return 1;
}

static const command_def *find_command(const char *name)
{
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
        if (strcmp(kCommands[i].name, name) == 0)
            return &kCommands[i];
    return NULL;
}

/* Parses argv[first..argc) into commands; returns their number or -1. */
static int parse_commands(int argc, char **argv, int first, command *cmds)
{
    int n = 0;
    int i = first;
    while (i < argc) {
        const command_def *def = find_command(argv[i]);
        if (def == NULL) {
            fprintf(stderr, "unknown command '%s'\n", argv[i]);
            return -1;
        }
        command *cmd = &cmds[n++];
        cmd->def = def;
        cmd->count = 0;
        ++i;
        while (i < argc && find_command(argv[i]) == NULL) {
            int ok;
            if (def->kind == CMD_RAW) {
                ok = parse_hex_bytes(argv[i], cmd);
            } else {
                ok = cmd->count < kMaxValues && parse_number(argv[i], &cmd->args[cmd->count]);
                if (ok)
                    ++cmd->count;
            }
            if (!ok) {
                fprintf(stderr, "bad argument '%s' to %s\n", argv[i], def->name);
                return -1;
            }
            ++i;
        }
        if (cmd->count < def->min_args || (def->max_args >= 0 && cmd->count > def->max_args)) {
            fprintf(stderr, "wrong number of arguments to %s\n", def->name);
            return -1;
        }
    }
    return n;
}

static void print_failure(int err)
{
    if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
        printf("EXC %d\n", err - MODBUS_ENOBASE);
        return;
    }
    switch (err) {
    case ETIMEDOUT: printf("ERR timeout\n"); break;
    case EMBBADCRC: printf("ERR bad-crc\n"); break;
    case EMBBADDATA: printf("ERR bad-data\n"); break;
    case EMBBADEXC: printf("ERR bad-exception\n"); break;
    case EMBUNKEXC: printf("ERR unknown-exception\n"); break;
    case EMBMDATA: printf("ERR too-much-data\n"); break;
    case EMBBADSLAVE: printf("ERR bad-slave\n"); break;
    default: printf("ERR %s\n", modbus_strerror(err)); break;
    }
}

static void print_bits(const uint8_t *bits, int count)
{
    printf("OK");
    for (int i = 0; i < count; ++i)
        printf(" %d", bits[i] ? 1 : 0);
    printf("\n");
}

static void print_registers(const uint16_t *regs, int count)
{
    printf("OK");
    for (int i = 0; i < count; ++i)
        printf(" %u", (unsigned)regs[i]);
    printf("\n");
}

static void print_bytes(const uint8_t *bytes, int count)
{
    printf("OK");
    for (int i = 0; i < count; ++i)
        printf(" %02X", (unsigned)bytes[i]);
    printf("\n");
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

static void run(modbus_t *ctx, const command *cmd)
{
    static uint8_t bits[kMaxValues];
    static uint16_t regs[kMaxValues];
    static uint8_t bytes[MODBUS_RTU_MAX_ADU_LENGTH];
    const long *a = cmd->args;
    int rc = -1;

    switch (cmd->def->kind) {
    case CMD_READ_COILS:
    case CMD_READ_DI: {
        int count = a[1] < kMaxValues ? (int)a[1] : kMaxValues;
        rc = cmd->def->kind == CMD_READ_COILS ? modbus_read_bits(ctx, (int)a[0], count, bits)
                                              : modbus_read_input_bits(ctx, (int)a[0], count, bits);
        if (rc >= 0) {
            print_bits(bits, rc);
            return;
        }
        break;
    }
    case CMD_READ_HR:
    case CMD_READ_IR: {
        int count = a[1] < kMaxValues ? (int)a[1] : kMaxValues;
        rc = cmd->def->kind == CMD_READ_HR ? modbus_read_registers(ctx, (int)a[0], count, regs)
                                           : modbus_read_input_registers(ctx, (int)a[0], count, regs);
        if (rc >= 0) {
            print_registers(regs, rc);
            return;
        }
        break;
    }
    case CMD_WRITE_COIL:
        rc = modbus_write_bit(ctx, (int)a[0], a[1] != 0);
        break;
    case CMD_WRITE_COILS:
        for (int i = 1; i < cmd->count; ++i)
            bits[i - 1] = a[i] != 0;
        rc = modbus_write_bits(ctx, (int)a[0], cmd->count - 1, bits);
        break;
    case CMD_WRITE_HR:
        rc = modbus_write_register(ctx, (int)a[0], (uint16_t)a[1]);
        break;
    case CMD_WRITE_HRS:
        for (int i = 1; i < cmd->count; ++i)
            regs[i - 1] = (uint16_t)a[i];
        rc = modbus_write_registers(ctx, (int)a[0], cmd->count - 1, regs);
        break;
    case CMD_MASK:
        rc = modbus_mask_write_register(ctx, (int)a[0], (uint16_t)a[1], (uint16_t)a[2]);
        break;
    case CMD_RW: {
        static uint16_t values[kMaxValues];
        for (int i = 3; i < cmd->count; ++i)
            values[i - 3] = (uint16_t)a[i];
        int count = a[1] < kMaxValues ? (int)a[1] : kMaxValues;
        rc = modbus_write_and_read_registers(ctx, (int)a[2], cmd->count - 3, values, (int)a[0],
                                             count, regs);
        if (rc >= 0) {
            print_registers(regs, rc);
            return;
        }
        break;
    }
    case CMD_REPORT_ID:
        rc = modbus_report_slave_id(ctx, (int)sizeof bytes, bytes);
        if (rc >= 0) {
            print_bytes(bytes, rc < (int)sizeof bytes ? rc : (int)sizeof bytes);
            return;
        }
        break;
    case CMD_RAW: {
        uint8_t raw[kMaxValues];
        for (int i = 0; i < cmd->count; ++i)
            raw[i] = (uint8_t)a[i];
        rc = modbus_send_raw_request(ctx, raw, cmd->count);
        if (rc >= 0) {
            rc = modbus_receive_confirmation(ctx, bytes);
            if (rc == 0) {
                printf("ERR ignored\n");
                return;
            }
            if (rc >= 2) {
                print_bytes(bytes, rc - 2);
                return;
            }
        }
        break;
    }
    case CMD_SLAVE:
        rc = modbus_set_slave(ctx, (int)a[0]);
        break;
    case CMD_SLEEP:
        sleep_ms(a[0]);
        rc = 0;
        break;
    }
    if (rc >= 0)
        printf("OK\n");
    else
        print_failure(errno);
}

static void usage(void)
{
    fprintf(stderr,
            "usage: libmodbus_rtu_client --device PATH [--slave N] [--baud B] [--parity N|E|O] "
            "[--data-bits 7|8] [--stop-bits 1|2] [--timeout-ms T] [--debug] COMMAND...\n");
}

int main(int argc, char **argv)
{
    const char *device = NULL;
    int slave = 1, baud = 19200, data_bits = 8, stop_bits = 1, debug = 0;
    long timeout_ms = 500;
    char parity = 'N';

    static const struct option options[] = {
        {"device", required_argument, NULL, 'd'},    {"slave", required_argument, NULL, 's'},
        {"baud", required_argument, NULL, 'b'},      {"parity", required_argument, NULL, 'p'},
        {"data-bits", required_argument, NULL, 'w'}, {"stop-bits", required_argument, NULL, 't'},
        {"timeout-ms", required_argument, NULL, 'o'}, {"debug", no_argument, NULL, 'g'},
        {NULL, 0, NULL, 0}};
    int opt;
    /* "+": options end at the first command. */
    while ((opt = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        switch (opt) {
        case 'd': device = optarg; break;
        case 's': slave = atoi(optarg); break;
        case 'b': baud = atoi(optarg); break;
        case 'p': parity = optarg[0]; break;
        case 'w': data_bits = atoi(optarg); break;
        case 't': stop_bits = atoi(optarg); break;
        case 'o': timeout_ms = atol(optarg); break;
        case 'g': debug = 1; break;
        default: usage(); return 2;
        }
    }
    if (device == NULL || timeout_ms < 0 || (parity != 'N' && parity != 'E' && parity != 'O')) {
        usage();
        return 2;
    }
    /* There are never more commands than words left. */
    command *cmds = calloc((size_t)(argc - optind + 1), sizeof *cmds);
    int n = cmds != NULL ? parse_commands(argc, argv, optind, cmds) : -1;
    if (n < 0) {
        free(cmds);
        usage();
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    modbus_t *ctx = modbus_new_rtu(device, baud, parity, data_bits, stop_bits);
    if (ctx == NULL) {
        fprintf(stderr, "setup failed: %s\n", modbus_strerror(errno));
        free(cmds);
        return 1;
    }
    modbus_set_debug(ctx, debug);
    modbus_set_slave(ctx, slave);
    modbus_set_response_timeout(ctx, (uint32_t)(timeout_ms / 1000),
                                (uint32_t)((timeout_ms % 1000) * 1000));
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "cannot open %s: %s\n", device, modbus_strerror(errno));
        modbus_free(ctx);
        free(cmds);
        return 1;
    }
    for (int i = 0; i < n; ++i)
        run(ctx, &cmds[i]);
    modbus_close(ctx);
    modbus_free(ctx);
    free(cmds);
    return 0;
}
