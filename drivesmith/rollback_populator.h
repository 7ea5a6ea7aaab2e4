#pragma once

#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <cstdint>
#include <string>
#include <vector>

// The update driver's thin door to the staging library: hands the payload files to the wrapper for the rollback
// copy. Does not own the wrapper.
class CRollBackPopulator {
public:
    explicit CRollBackPopulator(UpdRollbackWrapper* wrapper);
    virtual ~CRollBackPopulator();

    CRollBackPopulator(const CRollBackPopulator&) = delete;
    CRollBackPopulator& operator=(const CRollBackPopulator&) = delete;

    // The wrapper's result (0 = the copy was made), a staging error number it raised, or -1 (no wrapper, or any
    // other error). Never throws.
    int32_t PopulateRollbackPartition(const std::vector<std::string>& files);

private:
    UpdRollbackWrapper* m_pWrapper = nullptr;
};
