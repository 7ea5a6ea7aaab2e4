#pragma once

// The device module's entry into the staging library: the operations the update driver calls after a successful
// update, to keep a copy of the package in the controller's staging storage for a later rollback. The staging
// library defines construction and destruction (upd_rollback_wrapper.cpp) and the copy (rollback_methods.cpp). The
// update driver's own tests link a scriptable stand-in (test_support/upd_rollback_standin).
//
// Failures inside the library travel as a one-byte staging error number thrown as `unsigned char`; only the
// wrapper's constructor lets one out on purpose, and doRollbackAndUpdate passes on those thrown below it.

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/wrapper_file_list.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class UpdRollbackWrapper : public secureKobal {
public:
    // Brings the library up and opens the staging session; throws the staging error number (unsigned char) when
    // the library cannot be used.
    UpdRollbackWrapper();
    // Without the library's start-up (secure_kobal.h): for the tests of single operations.
    explicit UpdRollbackWrapper(TrakoNoStartUp tag) : secureKobal(tag) {}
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

    // ---- the two copy methods and their completion steps (rollback_methods.cpp)

    // The single-command method: the copy list of package.xml and the payload, then updateFirmwarePartitionQuorvin.
    // 0, or the list's result or the completion step's staging error number (with `errorText` set).
    int32_t rollbackUsingQuorvinMethod(std::vector<std::string> payloadFiles, bool useProcessDir,
                                       std::string& errorText, bool applyUpdate, bool packagePathGiven,
                                       std::string packagePath, digestType digest);
    // The older method into KOV022 (nothing on ESXi: 0): the file list, the control files when `applyUpdate` is
    // set and both texts are given, then updateFirmwarePartition. 0 or the failed step's result.
    int32_t rollbackUsingPellowMethod(std::vector<std::string> payloadFiles, const char* componentType,
                                      const char* imageFilePath, bool useProcessDir, std::string& errorText,
                                      bool applyUpdate, bool packagePathGiven, std::string packagePath);
    // Copies the open list through the drop box, has the controller stage it (and apply it with `applyUpdate`),
    // then deletes the drop box and closes the list. 0, or the staging error number of the copy or of the stage
    // request.
    int32_t updateFirmwarePartitionQuorvin(bool applyUpdate, digestType digest);
    // The older method's chunked copy and its verification, then closes the list. 0 or the staging error number.
    int32_t updateFirmwarePartition();

    // ---- the single-command method's copy list (complete_copy_file.cpp)

    // Opens the copy list and adds the folder "/payload", package.xml (and its ".sign" file for the signature
    // digest) and the payload into it. 0, the stored number when the list could not be opened, 84 when an entry
    // was refused, or the file list's 85, 86, 87. The list stays open for CompleteCopyFileQuorvinPlus.
    int addPayloadandPackageFiles(std::vector<std::string> payloadFiles, bool singleFile, bool packagePathGiven,
                                  std::string packagePath, digestType digest);

    // ---- the drop-box population (signed_unzip.cpp)

    // Builds the single-command method's copy list (addPayloadandPackageFiles, with `useProcessDir` as its
    // `singleFile`) and puts it into a new drop box, which stays created and detached. 0 on success, the list's
    // nonzero result ("TRAKO addPayloadFiles failed" in `errorText`), or -1 when the drop box could not be filled
    // ("TRAKO populateDynamicPartition failed"; the staging error number says why). `applyUpdate` is not read.
    int populateDynamicPartition(std::vector<std::string> payloadFiles, bool useProcessDir, std::string& errorText,
                                 bool applyUpdate, bool packagePathGiven, std::string packagePath, digestType digest);
    // Deletes the drop box: the result of deleteDynamicPartition.
    bool deleteDynPartition();

    // ---- the older method's file list (older_file_list.cpp)

    // Opens the copy list, lets AttachAndCompare add KOV022's folder entries and adds the package's files for
    // current (and previous on a first install) with MD5 digests. 0 or a staging error number: the stored one when
    // the list could not be opened, 53 (no usable component ID), 86 (KOV022 could not be read), 31, 84, 85-87.
    unsigned char addPayloadFiles(std::vector<std::string> payloadFiles, bool useProcessDir, bool packagePathGiven,
                                  std::string packagePath);
    unsigned char createFileList(std::vector<std::string> payloadFiles, FileList& list, bool useProcessDir,
                                 bool packagePathGiven, std::string packagePath);

    // ---- the older method's control files (control_files.cpp)

    // Writes <directory>/<component ID>.xml (the working folder when `directory` is empty) and adds it for
    // kov022/<ID>/<ID>.xml. 0, 81 (no working folder), 53 (no usable component ID), 82 (not written), 84.
    unsigned char createComponentIdFile(std::string componentType, std::string filePathName, std::string directory);
    // Writes <directory>/ssibinput.xml and adds it as the ssib entry. 0, 81, 53, 83 (not written), 84.
    unsigned char createSSIBUpdateFile(std::string filePathName, std::string directory, std::string componentType);

    // ---- the file list (wrapper_file_list.cpp)

    // Adds package.xml (the given path, or sourceDirectory/package.xml, which must exist: else 85) and, with the
    // signature digest, its ".sign" file as copies into destinationDirectory. 0 on success.
    int addPackageXMLToList(std::string sourceDirectory, std::string destinationDirectory, FileList& list,
                            bool packagePathGiven, std::string packagePath, digestType digest);
    // Adds one payload file (`singleFile`; relative paths mapped as m_rollbackMethod wants) or a whole payload
    // folder, depth first in directory order, as copies and directory makes. 86 when a path cannot be stat'ed, 87
    // for a folder without entries; 0 otherwise.
    int addPayloadToFileList(std::string sourcePath, std::string destinationDirectory, FileList& list,
                             bool singleFile);
    // `sourceFolder`: the folder a payload file was judged from (fDetails).
    void addToList(FileList& list, std::string source, std::string destination, exmlMode mode,
                   JudgedFolder sourceFolder = {});
    // Destroys every entry (and leaves null pointers); the owner discards the list.
    void freeUpList(FileList& list);

    // Path operations; separators are "/" and "\".
    static std::string getDirectoryFromPath(std::string path);
    static std::string getFileNameFromPath(std::string path);
    // The working folder; empty (and logged) when it cannot be read into 1024 bytes.
    static std::string getCurrentDir();
    static std::string replaceWith(std::string text, std::string from, std::string to);
    static bool isAbsolutePath(std::string path);
    static std::string getBaseFolder(std::string path);
    static std::string stripBaseFolder(std::string path);

    // Copy method doRollbackAndUpdate chose: 0 none yet, 1 the older method, 2 the single-command method. Decides
    // where relative payload paths go in the staging storage.
    int32_t m_rollbackMethod = 0;

private:
    // The folder a walk starts from: as the caller named it, and its resolved path.
    struct WalkTop {
        JudgedFolder named;
        JudgedFolder resolved;
    };
    // The walk of one payload folder below the walk's top folder. A linked folder is not walked and a linked file is
    // taken only when it resolves inside the top's resolved path: nothing outside the payload is staged, and a link
    // back up cannot make the walk endless.
    int addPayloadFolder(const std::string& sourcePath, const std::string& destinationDirectory, FileList& list,
                         const WalkTop& top);
};
