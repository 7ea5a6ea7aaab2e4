// The staging entry: the choice between the single-command method and the older KOV022 method, the two method
// drivers with their completion steps, and the registration of a pending cold power cycle. Members of
// UpdRollbackWrapper and secureKobal.
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

constexpr char kRollbackAttemptFile[] = "rollback_attempt.txt";
// Generation types from Tarsel on keep no staging storage the host may fill.
constexpr int32_t kFirstGenerationWithoutKobal = 6;
// The older method serves generation types up to Quorvin.
constexpr uint32_t kLastOlderMethodGeneration = 2;
// With a five-second pause after each round that did not find a usable state, the wait gives up
// after 100 × 5 = 500 seconds plus the time the polls themselves take.
constexpr int kMaintenanceRounds = 100;
constexpr uint64_t kMaintenancePauseSeconds = 5;
// Both this state and the in-use state below end the wait; any other value from the poll means
// another round.
constexpr int32_t kMaintenanceReady = 0;
constexpr int32_t kMaintenanceInUse = 5;
// The results from here to kResultRefused are returned to the caller of doRollbackAndUpdate
// directly, without going through the stored error number.
constexpr int32_t kResultNoKobal = 20;
constexpr int32_t kResultMaintenanceUnavailable = 69;
constexpr int32_t kResultRefused = -1;
constexpr uint8_t kColdPowerCyclePendingFlag = 5;

// The marker the package runner's rollback command looks for: only its existence counts, so it is kept open and
// empty for the length of the call. A marker that cannot be made changes nothing.
class RollbackAttemptMarker {
public:
    // The path is relative, so the marker lands in the working folder of the process. A file left
    // by an earlier call is emptied and reused, while a symbolic link under that name makes the
    // open fail, which leaves -1 in fd_.
    RollbackAttemptMarker()
        : fd_(::open(kRollbackAttemptFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
    // Closing does not remove the file, so its existence outlasts the call.
    ~RollbackAttemptMarker() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would share the descriptor and close it a second time, possibly after the number had
    // been reused for another file.
    RollbackAttemptMarker(const RollbackAttemptMarker&) = delete;
    RollbackAttemptMarker& operator=(const RollbackAttemptMarker&) = delete;

private:
    int fd_;
};

std::string completeCopyErrorLine(int number) {
    return std::string(completeCopyError) + " with error code " + std::to_string(number);
}

}  // namespace

// The checks run in a fixed order, and the first that fails decides the result: 20 for generation
// type 6 and above, 69 when the wait runs out, -1 for an empty payload list or a generation the
// older method does not serve. Past them, the result is that of the chosen driver, with 0 for
// success. errorText stays untouched by the generation and wait refusals, so callers must go by
// the number.
int32_t UpdRollbackWrapper::doRollbackAndUpdate(std::vector<std::string> payloadFiles, const char* componentType,
                                                const char* imageFilePath, bool useProcessDir, std::string& errorText,
                                                bool applyUpdate, bool packagePathGiven, std::string packagePath) {
    const RollbackAttemptMarker marker;
    if (GenerationType >= kFirstGenerationWithoutKobal) {
        KOBAL_LOG("Exiting doRollbackAndUpdate - this is Tarsel server [TRAKO_NOKOBALPRESENT]");
        return kResultNoKobal;
    }

    bool ready = false;
    // A usable state in the first round costs no pause, because the sleep is skipped once ready is
    // set.
    for (int round = 0; round < kMaintenanceRounds && !ready; ++round) {
        const int32_t state = pollForQoroStatus();
        ready = state == kMaintenanceReady || state == kMaintenanceInUse;
        if (!ready) sysio::sleep_seconds(kMaintenancePauseSeconds);
    }
    if (!ready) {
        KOBAL_LOG("Not able to update.Please make the Qoro available");
        return kResultMaintenanceUnavailable;
    }

    if (payloadFiles.empty()) {
        errorText = "Payload list is empty";
        KOBAL_LOG(errorText);
        return kResultRefused;
    }

    const int32_t generation = GetSystemGeneration();
    const bool singleCommand = checkIfQuorvinPlusIPMISupported();
    int32_t result = 0;
    if (singleCommand) {
        m_rollbackMethod = 2;
        KOBAL_LOG("Going Through Quorvin Path");
        // This one digest type goes to adding the files, to the copy and to the stage command, so
        // all three steps work with the same algorithm.
        const digestType digest = QuerySupportedSecurtyMethod();
        result = rollbackUsingQuorvinMethod(payloadFiles, useProcessDir, errorText, applyUpdate, packagePathGiven,
                                            packagePath, digest);
        KOBAL_LOG("Return Value of rollbackUsingQuorvinMethod: " + std::to_string(result));
        return result;
    }

    KOBAL_LOG("Either checkIfQuorvinPlusIPMISupported() or QuerySupportedSecurtyMethod() failed. Single IPMI command "
              "is not supported");
    // Taken as unsigned, a generation that could not be read (-1) is refused with the newer ones.
    if (static_cast<uint32_t>(generation) > kLastOlderMethodGeneration) {
        KOBAL_LOG("Single IPMI command failed and system is Rastel. So Qulm can't proceed with rollback/staging");
        return kResultRefused;
    }
    // Only generations 0, 1 and 2 get this far: 3 is above the limit, and -1 turns into 4294967295
    // in the unsigned comparison.
    m_rollbackMethod = 1;
    KOBAL_LOG("Going via older mechanism");
    result = rollbackUsingPellowMethod(payloadFiles, componentType, imageFilePath, useProcessDir, errorText,
                                       applyUpdate, packagePathGiven, packagePath);
    KOBAL_LOG("Return Value of rollbackUsingPellowMethod: " + std::to_string(result));
    return result;
}

int32_t UpdRollbackWrapper::rollbackUsingQuorvinMethod(std::vector<std::string> payloadFiles, bool useProcessDir,
                                                       std::string& errorText, bool applyUpdate,
                                                       bool packagePathGiven, std::string packagePath,
                                                       digestType digest) {
    // The files must be added before the partition update, which takes no file list of its own. A
    // nonzero result ends the method here and is passed on unchanged.
    int32_t result = addPayloadandPackageFiles(std::move(payloadFiles), useProcessDir, packagePathGiven,
                                               std::move(packagePath), digest);
    if (result != 0) {
        errorText = "TRAKO addPayloadFiles failed";
        KOBAL_LOG("TRAKO addPayloadandPackageFiles failed");
        return result;
    }
    result = updateFirmwarePartitionQuorvin(applyUpdate, digest);
    if (result != 0) {
        errorText = "TRAKO updateFirmwarePartition failed";
        KOBAL_LOG("TRAKO updateFirmwarePartitionQuorvin failed");
        return result;
    }
    return 0;
}

// Returns 0 or the stored error number of the step that failed. A failed copy returns at once, so
// the stage request, the drop box deletion and EndCopyFile run only after a successful copy.
int32_t UpdRollbackWrapper::updateFirmwarePartitionQuorvin(bool applyUpdate, digestType digest) {
    if (!CompleteCopyFileQuorvinPlus(digest)) {
        const int number = getTrakoError();
        KOBAL_LOG(completeCopyErrorLine(number));
        return number;
    }
    KOBAL_LOG(copySuccess);
    int32_t result = 0;
    // A refused stage request does not return here, because the cleanup below still has to run.
    // Its error number is fetched first, so nothing the cleanup stores can replace it.
    if (!sendIPMICommandToStageAndUpdate(applyUpdate, digest)) {
        result = getTrakoError();
        KOBAL_LOG(completeCopyErrorLine(result));
    }
    // The drop box served this copy alone, whatever the controller made of the stage request.
    KOBAL_LOG(DeleteDropBox(0) ? "DeleteDropBox Success" : "DeleteDropBox Failed");
    // A drop box that could not be deleted is only logged; the result still tells how the stage
    // request went.
    EndCopyFile();
    return result;
}

int32_t UpdRollbackWrapper::rollbackUsingPellowMethod(std::vector<std::string> payloadFiles,
                                                      const char* componentType, const char* imageFilePath,
                                                      bool useProcessDir, std::string& errorText, bool applyUpdate,
                                                      bool packagePathGiven, std::string packagePath) {
    // On ESXi nothing is staged, yet the caller gets 0 and an unchanged errorText, the same as
    // after success.
    if (isESXiOS()) {
        KOBAL_LOG("Rollback Is not Supported On ESXi. Exiting");
        return 0;
    }
    int32_t result = addPayloadFiles(std::move(payloadFiles), useProcessDir, packagePathGiven, std::move(packagePath));
    if (result != 0) {
        errorText = "TRAKO addPayloadFiles failed";
        return result;
    }
    // The two task files are made only when the update is to be applied and both names were given.
    // If one is missing, the payloads are still staged, just without these files.
    if (applyUpdate && componentType != nullptr && imageFilePath != nullptr) {
        KOBAL_LOG("Creating the compid.xml & ssibinput.xml for creating the SSIB Task");
        result = createComponentIdFile(componentType, imageFilePath, std::string());
        if (result != 0) {
            errorText = "TRAKO createComponentIdFile failed";
            return result;
        }
        // Both files have to exist before the partition is updated, so a failure in either one
        // stops the method with nothing copied by updateFirmwarePartition.
        result = createSSIBUpdateFile(imageFilePath, std::string(), componentType);
        if (result != 0) {
            errorText = "TRAKO createSSIBUpdateFile failed";
            return result;
        }
    }
    result = updateFirmwarePartition();
    if (result != 0) errorText = "TRAKO updateFirmwarePartition failed";
    return result;
}

// Unlike the single-command variant, this one sends no stage request and deletes no drop box: a
// successful copy is followed by EndCopyFile alone.
int32_t UpdRollbackWrapper::updateFirmwarePartition() {
    if (!CompleteCopyFile()) {
        const int number = getTrakoError();
        KOBAL_LOG(completeCopyErrorLine(number));
        return number;
    }
    KOBAL_LOG(copySuccess);
    EndCopyFile();
    return 0;
}

// Any nonzero answer from setStateFlag is reduced to -1, so callers learn that the registration
// failed but not why.
int32_t secureKobal::regPowerCycle() {
    if (setStateFlag(kColdPowerCyclePendingFlag) != 0) {
        KOBAL_LOG("Setting the SSM flag failed");
        return -1;
    }
    KOBAL_LOG("Setting the SSM flag succeeded");
    return 0;
}
