// Reader of the suite's settings through the procedure PRC_KVTR_SUMARY.
#pragma once

#include <memory>

#include "platform/db/DataSet.h"

class TCatalogueSumary {
 public:
  TCatalogueSumary() = default;

  // The setting's row as an open result set on its first row, owned by the
  // caller. Failures pass to the caller.
  std::unique_ptr<TDataSet> GetSetting(int SetId);
};

// The one instance, made on first use and never released.
TCatalogueSumary* CatalogueSumary();
