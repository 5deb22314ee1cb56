#pragma once

#include "core/Environment.h"
#include "core/Error.h"
#include "core/Project.h"

#include <QByteArray>
#include <QByteArrayView>

namespace tavolen::app {

// Prepares a project folder for the runtime: the hidden workspace folder ".tavolen" and, when the
// folder has no start page of its own, a generated PHP status page "index.php". That page stays
// managed: switching the project's environment rewrites it only while it is byte for byte a page
// this program wrote. The project folder is the user's content: links in it are never followed
// to write elsewhere. Holds no state.
class ProjectWorkspaceGenerator
{
public:
    // Why a folder could not be prepared. The create-project sheet shows its own folder message.
    class Error : public core::Error
    {
    public:
        enum class Case {
            // The project folder is missing, is not a folder, or is not a local file URL.
            InvalidProjectDirectory,
            // Something that is not a folder (a file, a link) is named ".tavolen".
            InvalidWorkspaceDirectory,
        };

        explicit Error(Case errorCase);

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) noexcept
        {
            return a.m_case == b.m_case;
        }

    private:
        Case m_case;
    };

    // Creates ".tavolen" when missing and writes "index.php" for `environment` unless the folder
    // already has "index.php", "index.html" or "index.htm". Throws Error, or core::FileError when
    // the file system refuses.
    [[nodiscard]] core::ProjectWorkspaceGenerationResult
    generateNative(const core::Project &project, const core::Environment &environment) const;

    // Rewrites "index.php" for `newEnvironment` when its bytes are exactly the page rendered for
    // `previousEnvironment` (in the current or the older Apache-only form); returns whether it
    // did. Any other page, or no regular file there, is left alone. Throws core::FileError.
    [[nodiscard]] bool updateEntryFileIfManaged(const core::Project &project,
                                                const core::Environment &previousEnvironment,
                                                const core::Environment &newEnvironment) const;

    // The page with its three placeholders filled for `environment`, as UTF-8.
    [[nodiscard]] static QByteArray entryFileContents(const core::Environment &environment);

    // The page before its placeholders are filled: 79 lines of ASCII.
    [[nodiscard]] static QByteArrayView entryFileTemplate();
};

} // namespace tavolen::app
