// Gathers the rows of the handler families into one table.
#include "handlers/command_table.h"

#include <vector>

#include "handlers/files.h"
#include "handlers/listing.h"
#include "handlers/management.h"
#include "handlers/network.h"
#include "handlers/programs.h"
#include "handlers/textlog.h"

// The rows are copied once, in a fixed family order (files, listing, text log, programs, network,
// management), into a function-local static vector. C++ initialises it once, even under concurrent
// first calls, so every call returns a view of the same storage.
HandlerRows HandlerCommandRows() {
  static const std::vector<HandlerRow> rows = [] {
    std::vector<HandlerRow> all;
    for (HandlerRows family :
         {FileCommandRows(), ListingCommandRows(), TextLogCommandRows(), ProgramCommandRows(),
          NetworkCommandRows(), ManagementCommandRows()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return rows;
}
