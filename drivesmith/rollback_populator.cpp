/*
 * Passes the payload file names to the wrapper's doRollbackAndUpdate and turns the outcome into a
 * logged integer. A null wrapper is only logged by the constructor and then makes each populate
 * call return -1. What the wrapper throws is caught and becomes a result, so the caller has just
 * one value to test.
 */
#include "drivesmith/rollback_populator.h"

#include "drivesmith/module_log.h"

#include <exception>

CRollBackPopulator::CRollBackPopulator(UpdRollbackWrapper* wrapper) {
    if (wrapper == nullptr) {
        ModuleLog("ERROR: CRollBackPopulator built without an Update Rollback Wrapper");
        // m_pWrapper keeps its nullptr default, which PopulateRollbackPartition tests before use.
        return;
    }
    m_pWrapper = wrapper;
}

CRollBackPopulator::~CRollBackPopulator() { ModuleLog("CRollBackPopulator destroyed"); }

int32_t CRollBackPopulator::PopulateRollbackPartition(const std::vector<std::string>& files) {
    if (m_pWrapper == nullptr) {
        ModuleLog("Update Rollback Wrapper Not initialized: exiting");
        return -1;
    }
    ModuleLog("CRollBackPopulator::PopulateRollbackPartition number of files: " + std::to_string(files.size()));
    try {
        std::string errorText;
        const int32_t result = m_pWrapper->doRollbackAndUpdate(files, nullptr, nullptr, true, errorText, false, false,
                                                               std::string());
        ModuleLog("CRollBackPopulator::PopulateRollbackPartition doRollbackAndUpdate returned " +
                  std::to_string(result) + (errorText.empty() ? "" : " (" + errorText + ")"));
        return result;
    } catch (unsigned char code) {
        ModuleLog("ERROR: CRollBackPopulator::PopulateRollbackPartition staging error " + std::to_string(code));
        // Widening an unsigned char never gives a negative number, so a staging error cannot be
        // mistaken for -1.
        return code;
    } catch (const std::exception& e) {
        ModuleLog(std::string("ERROR: CRollBackPopulator::PopulateRollbackPartition failed: ") + e.what());
        return -1;
    } catch (...) {
        ModuleLog("ERROR: CRollBackPopulator::PopulateRollbackPartition failed with an unknown error");
        return -1;
    }
}
