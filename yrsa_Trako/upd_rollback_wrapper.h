#pragma once

// The device module's entry into the staging library: the operations the update driver calls after a successful
// update, to keep a copy of the package in the controller's staging storage for a later rollback. The staging
// library defines construction and destruction (upd_rollback_wrapper.cpp); until its copy methods are built, the
// Drivesmith executable links a doRollbackAndUpdate that reports the copy as unavailable. The update driver's
// tests link a scriptable stand-in (test_support/upd_rollback_standin).
//
// Failures inside the library travel as a one-byte staging error number thrown as `unsigned char`; only the
// wrapper's constructor lets one out on purpose, and doRollbackAndUpdate passes on those thrown below it.

#include "yrsa_Trako/secure_kobal.h"

#include <cstdint>
#include <string>
#include <vector>

class UpdRollbackWrapper : public secureKobal {
public:
    // Brings the library up and opens the staging session; throws the staging error number (unsigned char) when
    // the library cannot be used.
    UpdRollbackWrapper();
    // Ends the staging session and releases what the constructor set up.
    ~UpdRollbackWrapper() override;

    UpdRollbackWrapper(const UpdRollbackWrapper&) = delete;
    UpdRollbackWrapper& operator=(const UpdRollbackWrapper&) = delete;

    // Stores the package files in the staging storage: 0 when the copy was made, 20 when this server has no
    // staging storage for it, 69 when the controller's feature never became ready, -1 for an empty list or a
    // refused method, else the method's own result. First creates the empty file "rollback_attempt.txt" in the
    // working folder, which the package runner's rollback command looks for. `errorText` may receive a short
    // failure text. `componentType` and `imageFilePath` may be null.
    int32_t doRollbackAndUpdate(std::vector<std::string> payloadFiles, const char* componentType,
                                const char* imageFilePath, bool useProcessDir, std::string& errorText,
                                bool applyUpdate, bool packagePathGiven, std::string packagePath);

    // Copy method doRollbackAndUpdate chose: 0 none yet, 1 the older method, 2 the single-command method. Decides
    // where relative payload paths go in the staging storage.
    int32_t m_rollbackMethod = 0;
};
