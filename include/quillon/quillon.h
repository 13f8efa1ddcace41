// Everything of the core library in one header.
#pragma once

#include "quillon/buffer.h"
#include "quillon/client.h"
#include "quillon/codec.h"
#include "quillon/component.h"
#include "quillon/connection.h"
#include "quillon/data_image.h"
#include "quillon/events.h"
#include "quillon/exception_handler.h"
#include "quillon/file_records.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/serial_ports.h"
#include "quillon/server.h"
#include "quillon/transaction.h"
#include "quillon/types.h"
