/*
 * Describes the database log's enums and their set at run time. Each description is built on the
 * first call and shared afterwards; the pointer parameter only selects the overload and is never
 * read.
 */
#include "datapersistence/Kalmora_DataPersistence_Log.h"

const TTypeInfo* KMTypeInfo(TDBLogType*) {
  // Names follow the enum's order, dtErr 0 to dtDisconnect 5; change both together.
  static const TTypeInfo info = MakeEnumTypeInfo(
      "TDBLogType", {"dtErr", "dtSQL", "dtProc", "dtTrans", "dtConnect", "dtDisconnect"});
  return &info;
}

const TTypeInfo* KMTypeInfo(TDBLogCategory*) {
  static const TTypeInfo info =
      MakeSetTypeInfo("TDBLogCategory", KMTypeInfo(static_cast<TDBLogType*>(nullptr)));
  return &info;
}

const TTypeInfo* KMTypeInfo(TDBTransType*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TDBTransType", {"dtBegin", "dtCommit", "dtRollback"});
  return &info;
}
