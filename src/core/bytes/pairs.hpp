// A data file and the side file that describes it (its checksum), replaced as
// one: a crash at any moment, a power loss included, leaves the pair either
// as it was or as it was meant to become, never new bytes beside an old side
// file.
//
// The pair goes in by four renames within one directory, under its exclusive
// DirLock:
//   1. staged data -> pending data  (".kvnew<i>-" + key, i: the data's suffix)
//   2. staged side -> pending side  (".kvmeta-" + key): from here the pair is decided
//   3. pending data -> key + data_suffixes[i]
//   4. pending side -> key + side_suffix
// Pending data alone is undone (removed); a pending side is completed, with its
// data when that is still pending.  Whoever next holds the directory
// exclusively settles what a dead writer left (settle_pairs); a reader that
// finds a pending side for its name settles it before it reads the pair.
// Both pending names are shorter than the side file's name, so a pair whose
// side file fits in a directory entry can always be staged.
//
// A delete is decided the same way: a record ".kvdrop-" + key naming the entries
// to remove is made durable first, then they go, then the record.  A complete
// record is carried out by whoever next holds the directory exclusively; an
// incomplete one (its writer died while writing it, before removing anything)
// is dropped.
#pragma once

#include "bytes/beneath.hpp"
#include "bytes/fileio.hpp"

#include <exception>
#include <string>
#include <vector>

namespace korvane::core::bytes {

struct PairLayout {
    std::vector<std::string> data_suffixes;  // the data file is key + one of these (at most 10)
    std::string side_suffix;                 // the side file is key + this
};

// Whether `name` is a pending member of some pair (such names are never stored names).
bool is_pending_name(const std::string &name);

// Settles every pair that a writer left unfinished in `dir`.  Hold the
// directory's DirLock exclusively.
void settle_pairs(const Dir &dir, const PairLayout &layout);

// Whether the pair of `key` waits to be completed (its pending side exists), or
// a delete of it (its record): a reader holding the directory shared must then
// settle it exclusively first.
bool pair_pending(const Dir &dir, const std::string &key);

// Puts `data` in as key + data_suffixes[index] and `side` as key + side_suffix
// (steps above; staged contents must already be durable, see Target::durable).
// Hold the directory's DirLock exclusively, and settle_pairs first.  When the
// data cannot go in, nothing changes and the error is thrown.  When only the
// side file cannot, the data still goes in, any old side file goes (it would
// refuse the new data), and the side file's error is answered.
std::exception_ptr commit_pair(const Dir &dir, const PairLayout &layout, const std::string &key, std::size_t index,
                               TempFile &data, TempFile &side);

// Removes the entries `names` of `dir` (files; a directory with everything below
// it) as one decision recorded under `key` (see above); absent ones are skipped.
// Hold the directory's DirLock exclusively, and settle_pairs first.  A single
// file, or a record name the directory cannot hold, is removed without a record.
// Durable when it returns.
void commit_drop(const Dir &dir, const std::string &key, const std::vector<std::string> &names, mode_t mode);

// Puts `data` in as `name` alone, removing the side file `drop_side` first when
// it is not empty (an old side file that would refuse the new data).  Durable
// when it returns.
void commit_alone(const Dir &dir, const std::string &name, TempFile &data, const std::string &drop_side = {});

}  // namespace korvane::core::bytes
