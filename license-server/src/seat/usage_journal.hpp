// The usage journal: the record of seat events that the server writes and
// the report command and the window's usage tab read. Its room is
// seat/usage_journal/: format.hpp (file name, schema version, the event as a
// row), writer.hpp (the server's queue and writer thread), reader.hpp (the
// read-only query) and, inside the room only, schema.hpp (the SQLite side).
#pragma once

#include "seat/usage_journal/format.hpp"
#include "seat/usage_journal/reader.hpp"
#include "seat/usage_journal/writer.hpp"
