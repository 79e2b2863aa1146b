// Kalmora_Common_Lock: a re-entrant critical section that spins 4000 times before it blocks.
#pragma once
#include "common/Kalmora_Common_Object.h"
#include "platform/rtl/RtlOS.h"

class TKMLock : public TClassOf<TKMLock, TKMObject> {
 public:
  TKMLock();
  ~TKMLock() override;
  static TClass StaticClass();
  void Enter() { FSection.Enter(); }  // the owning thread may enter again
  void Leave() { FSection.Leave(); }

 private:
  TRtlCriticalSection FSection{4000};
};
