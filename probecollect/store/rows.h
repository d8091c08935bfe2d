// Rows in the engine's RowBinary form, gathered per table and UTC day so that every insert is one part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "store/queue.h"
#include "store/schema.h"

// The rows of one table for one day. One insert of it becomes one part in
// one partition, which the engine writes whole or not at all: a retry can
// ask whether it is there.
struct pc_part {
    pc_table table;
    std::uint32_t day;
    std::string data;      // RowBinary
    std::size_t rows = 0;
    std::uint32_t tmin = 0xffffffffu;  // time stamps it covers, for the look-up of a retry
    std::uint32_t tmax = 0;
};

struct pc_batch {
    std::uint64_t id = 0;  // written into every row, so a retry can find the rows of a lost answer
    std::map<std::pair<int, std::uint32_t>, pc_part> parts;  // by table and day
    std::size_t rows = 0;
    std::size_t rows_hint = 0;  // rows about to be added, so that parts are made large enough at once
};

void pc_batch_add(pc_batch &b, const pc_item &it);
// Empties b for the next batch and keeps the memory of its parts, which the
// next batch's rows of the same table and day fill again; parts left empty
// (rows 0) go the time after. Whatever reads b skips parts without rows.
void pc_batch_reuse(pc_batch &b);

// The byte offset of row `rows` of data, RowBinary rows of table t; false
// when data holds fewer rows or does not hold together.
bool pc_rows_offset(pc_table t, const std::string &data, std::size_t rows, std::size_t *offset);

// The rows of data (RowBinary rows of table t) by the probe they name; false
// when data does not hold together or t has no probe column.
bool pc_rows_by_probe(pc_table t, const std::string &data, std::map<std::string, std::size_t> *out);

// A batch id no other batch of this or any other run of a collector has.
std::uint64_t pc_new_batch_id();
