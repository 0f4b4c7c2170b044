/*
 * Calls PRC_KVTR_SUMARY with operation S, option B and the set id, and returns the result set
 * taken over from the procedure. CatalogueSumary hands out one lazily made instance.
 */
#include "dbmanager/UCatalogueSumary_72.h"

#include "foundation/DBManagerClass.h"
#include "foundation/MyStoredProc.h"

std::unique_ptr<TDataSet> TCatalogueSumary::GetSetting(int SetId) {
  std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc("PRC_KVTR_SUMARY");
  TParams* params = proc->GetParams();
  params->ParamByName("i_operation").SetAsString("S");
  params->ParamByName("i_option").SetAsString("B");
  params->ParamByName("i_setid").SetAsInteger(SetId);
  std::unique_ptr<TDataSet> ds = proc->OpenProc()->TakeOver();
  ds->First();
  return ds;
}

TCatalogueSumary* CatalogueSumary() {
  static TCatalogueSumary* instance = new TCatalogueSumary();
  return instance;
}
