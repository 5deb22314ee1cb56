<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name></name>
    <message id="common.cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="common.done">
        <source>Done</source>
        <translation>Done</translation>
    </message>
    <message id="common.ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="environment.apachePHP.8.3.name">
        <source>Apache + PHP 8.3</source>
        <translation>Apache + PHP 8.3</translation>
    </message>
    <message id="environment.apachePHP.8.4.name">
        <source>Apache + PHP 8.4</source>
        <translation>Apache + PHP 8.4</translation>
    </message>
    <message id="environment.apachePHPMySQL.8.3.name">
        <source>Apache + PHP 8.3 + MySQL</source>
        <translation>Apache + PHP 8.3 + MySQL</translation>
    </message>
    <message id="environment.apachePHPMySQL.8.4.name">
        <source>Apache + PHP 8.4 + MySQL</source>
        <translation>Apache + PHP 8.4 + MySQL</translation>
    </message>
    <message id="environment.apachePHPMySQLNode.8.3.name">
        <source>Apache + PHP 8.3 + MySQL + Node.js</source>
        <translation>Apache + PHP 8.3 + MySQL + Node.js</translation>
    </message>
    <message id="environment.apachePHPMySQLNode.8.4.name">
        <source>Apache + PHP 8.4 + MySQL + Node.js</source>
        <translation>Apache + PHP 8.4 + MySQL + Node.js</translation>
    </message>
    <message id="environment.capabilities.https">
        <source>HTTPS with locally issued certificates</source>
        <translation>HTTPS with locally issued certificates</translation>
    </message>
    <message id="environment.capabilities.isolated">
        <source>Runs in isolated containers</source>
        <translation>Runs in isolated containers</translation>
    </message>
    <message id="environment.capabilities.title">
        <source>Capabilities</source>
        <translation>Capabilities</translation>
    </message>
    <message id="environment.create.action">
        <source>Create</source>
        <translation>Create</translation>
    </message>
    <message id="environment.create.configuration">
        <source>Configuration</source>
        <translation>Configuration</translation>
    </message>
    <message id="environment.create.error.busy">
        <source>Another environment is being prepared. Try again when it is ready.</source>
        <translation>Another environment is being prepared. Try again when it is ready.</translation>
    </message>
    <message id="environment.create.error.invalid">
        <source>This environment uses a component or a version that Tavolen does not support.</source>
        <translation>This environment uses a component or a version that Tavolen does not support.</translation>
    </message>
    <message id="environment.create.error.title">
        <source>Could Not Create the Environment</source>
        <translation>Could Not Create the Environment</translation>
    </message>
    <message id="environment.create.newAction">
        <source>New Environment</source>
        <translation>New Environment</translation>
    </message>
    <message id="environment.create.phpVersion">
        <source>PHP %1</source>
        <translation>PHP %1</translation>
    </message>
    <message id="environment.create.progress">
        <source>Preparing environment…</source>
        <translation>Preparing environment…</translation>
    </message>
    <message id="environment.create.thirdPartyNotice">
        <source>The images of these components are downloaded from their publishers the first time the environment is prepared.</source>
        <translation>The images of these components are downloaded from their publishers the first time the environment is prepared.</translation>
    </message>
    <message id="environment.create.title">
        <source>New Environment</source>
        <translation>New Environment</translation>
    </message>
    <message id="environment.custom.name">
        <source>Custom Environment</source>
        <translation>Custom Environment</translation>
    </message>
    <message id="environment.image.application">
        <source>Application</source>
        <translation>Application</translation>
    </message>
    <message id="environment.image.capacity">
        <source>Capacity</source>
        <translation>Capacity</translation>
    </message>
    <message id="environment.image.database">
        <source>Database</source>
        <translation>Database</translation>
    </message>
    <message id="environment.image.path">
        <source>Location</source>
        <translation>Location</translation>
    </message>
    <message id="environment.image.reveal">
        <source>Show in File Manager</source>
        <translation>Show in File Manager</translation>
    </message>
    <message id="environment.image.size">
        <source>Size on disk</source>
        <translation>Size on disk</translation>
    </message>
    <message id="environment.image.title">
        <source>Local Image</source>
        <translation>Local Image</translation>
    </message>
    <message id="environment.list.empty.description">
        <source>Create an environment to prepare its services for your projects.</source>
        <translation>Create an environment to prepare its services for your projects.</translation>
    </message>
    <message id="environment.list.empty.title">
        <source>No Environments Yet</source>
        <translation>No Environments Yet</translation>
    </message>
    <message id="environment.nginxPHP.8.3.name">
        <source>nginx + PHP 8.3</source>
        <translation>nginx + PHP 8.3</translation>
    </message>
    <message id="environment.nginxPHP.8.4.name">
        <source>nginx + PHP 8.4</source>
        <translation>nginx + PHP 8.4</translation>
    </message>
    <message id="environment.openLiteSpeedPHP.8.3.name">
        <source>OpenLiteSpeed + PHP 8.3</source>
        <translation>OpenLiteSpeed + PHP 8.3</translation>
    </message>
    <message id="environment.openLiteSpeedPHP.8.4.name">
        <source>OpenLiteSpeed + PHP 8.4</source>
        <translation>OpenLiteSpeed + PHP 8.4</translation>
    </message>
    <message id="environment.selection.empty.description">
        <source>Select an environment in the list to see its services and disk images.</source>
        <translation>Select an environment in the list to see its services and disk images.</translation>
    </message>
    <message id="environment.selection.empty.title">
        <source>No Environment Selected</source>
        <translation>No Environment Selected</translation>
    </message>
    <message id="environment.services.title">
        <source>Services</source>
        <translation>Services</translation>
    </message>
    <message id="environment.status.available">
        <source>Ready</source>
        <translation>Ready</translation>
    </message>
    <message id="environment.status.availableDescription">
        <source>Ready for new projects</source>
        <translation>Ready for new projects</translation>
    </message>
    <message id="environment.status.creating">
        <source>Preparing</source>
        <translation>Preparing</translation>
    </message>
    <message id="format.bytes.bytes" numerus="yes">
        <source>%n bytes</source>
        <translation>
            <numerusform>%n byte</numerusform>
            <numerusform>%n bytes</numerusform>
        </translation>
    </message>
    <message id="format.bytes.gigabytes">
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
    <message id="format.bytes.kilobytes">
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message id="format.bytes.megabytes">
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message id="format.bytes.terabytes">
        <source>%1 TB</source>
        <translation>%1 TB</translation>
    </message>
    <message id="format.bytes.zero">
        <source>Zero KB</source>
        <translation>Zero KB</translation>
    </message>
    <message id="menu.exit">
        <source>Quit Tavolen</source>
        <translation>Quit Tavolen</translation>
    </message>
    <message id="project.action.logs">
        <source>Logs</source>
        <translation>Logs</translation>
    </message>
    <message id="project.action.openBrowser">
        <source>Open Site</source>
        <translation>Open Site</translation>
    </message>
    <message id="project.action.openFolder">
        <source>Show the Project Folder</source>
        <translation>Show the Project Folder</translation>
    </message>
    <message id="project.action.openHTTP">
        <source>Open over HTTP</source>
        <translation>Open over HTTP</translation>
    </message>
    <message id="project.action.settings">
        <source>Project Settings</source>
        <translation>Project Settings</translation>
    </message>
    <message id="project.action.start">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="project.action.stop">
        <source>Stop</source>
        <translation>Stop</translation>
    </message>
    <message id="project.builder.database">
        <source>Database</source>
        <translation>Database</translation>
    </message>
    <message id="project.builder.database.none">
        <source>None</source>
        <translation>None</translation>
    </message>
    <message id="project.builder.node">
        <source>Include Node.js</source>
        <translation>Include Node.js</translation>
    </message>
    <message id="project.builder.php">
        <source>PHP</source>
        <translation>PHP</translation>
    </message>
    <message id="project.builder.webServer">
        <source>Web server</source>
        <translation>Web server</translation>
    </message>
    <message id="project.certificate.success.message">
        <source>Tavolen's local HTTPS certificate is now trusted on this computer. If a browser still warns about the site, restart it.</source>
        <translation>Tavolen's local HTTPS certificate is now trusted on this computer. If a browser still warns about the site, restart it.</translation>
    </message>
    <message id="project.certificate.success.title">
        <source>HTTPS Certificate Trusted</source>
        <translation>HTTPS Certificate Trusted</translation>
    </message>
    <message id="project.create.action">
        <source>Create</source>
        <translation>Create</translation>
    </message>
    <message id="project.create.details">
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message id="project.create.domain">
        <source>Local domain</source>
        <translation>Local domain</translation>
    </message>
    <message id="project.create.environment">
        <source>Environment</source>
        <translation>Environment</translation>
    </message>
    <message id="project.create.environment.noneAvailable">
        <source>No environment is ready yet. Create one to continue.</source>
        <translation>No environment is ready yet. Create one to continue.</translation>
    </message>
    <message id="project.create.error.duplicateDirectory">
        <source>Another project already uses this folder.</source>
        <translation>Another project already uses this folder.</translation>
    </message>
    <message id="project.create.error.duplicateDomain">
        <source>Another project already uses this domain.</source>
        <translation>Another project already uses this domain.</translation>
    </message>
    <message id="project.create.error.emptyDomain">
        <source>Enter a local domain.</source>
        <translation>Enter a local domain.</translation>
    </message>
    <message id="project.create.error.emptyName">
        <source>Enter a project name.</source>
        <translation>Enter a project name.</translation>
    </message>
    <message id="project.create.error.environment">
        <source>The selected environment is not available.</source>
        <translation>The selected environment is not available.</translation>
    </message>
    <message id="project.create.error.folder">
        <source>The project folder could not be prepared. Check that it exists and that you can write to it.</source>
        <translation>The project folder could not be prepared. Check that it exists and that you can write to it.</translation>
    </message>
    <message id="project.create.error.generic">
        <source>The project could not be saved. Please try again.</source>
        <translation>The project could not be saved. Please try again.</translation>
    </message>
    <message id="project.create.error.invalidDomain">
        <source>Enter a valid domain, such as my-site.test.</source>
        <translation>Enter a valid domain, such as my-site.test.</translation>
    </message>
    <message id="project.create.error.title">
        <source>Cannot Create the Project</source>
        <translation>Cannot Create the Project</translation>
    </message>
    <message id="project.create.folder">
        <source>Folder</source>
        <translation>Folder</translation>
    </message>
    <message id="project.create.folder.choose">
        <source>Choose…</source>
        <translation>Choose…</translation>
    </message>
    <message id="project.create.folder.none">
        <source>No folder chosen</source>
        <translation>No folder chosen</translation>
    </message>
    <message id="project.create.name">
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message id="project.create.newAction">
        <source>New Project</source>
        <translation>New Project</translation>
    </message>
    <message id="project.create.newTitle">
        <source>New Project</source>
        <translation>New Project</translation>
    </message>
    <message id="project.empty.description">
        <source>Create a project to run a site from a folder on this computer under a local domain of its own.</source>
        <translation>Create a project to run a site from a folder on this computer under a local domain of its own.</translation>
    </message>
    <message id="project.empty.title">
        <source>No Projects</source>
        <translation>No Projects</translation>
    </message>
    <message id="project.environment.serviceVersion">
        <source>%1 %2</source>
        <translation>%1 %2</translation>
    </message>
    <message id="project.folder.error.notOpened">
        <source>The project folder could not be opened. No file manager or other application on this computer could show it.</source>
        <translation>The project folder could not be opened. No file manager or other application on this computer could show it.</translation>
    </message>
    <message id="project.folder.error.unavailable">
        <source>The project folder is not available. It may have been moved or deleted.</source>
        <translation>The project folder is not available. It may have been moved or deleted.</translation>
    </message>
    <message id="project.lan.addressUnavailable">
        <source>This computer has no name on the local network.</source>
        <translation>This computer has no name on the local network.</translation>
    </message>
    <message id="project.lan.certificateHint">
        <source>To open the site over HTTPS there, the other device must trust this certificate. Save it where you like or show it in the file manager, send it to the device by any means you use, and install it there.</source>
        <translation>To open the site over HTTPS there, the other device must trust this certificate. Save it where you like or show it in the file manager, send it to the device by any means you use, and install it there.</translation>
    </message>
    <message id="project.lan.certificateUnavailable">
        <source>The HTTPS certificate is not there yet. Start a project once, then try again.</source>
        <translation>The HTTPS certificate is not there yet. Start a project once, then try again.</translation>
    </message>
    <message id="project.lan.qrCode">
        <source>QR code of the project's address</source>
        <translation>QR code of the project's address</translation>
    </message>
    <message id="project.lan.revealCertificate">
        <source>Show Certificate</source>
        <translation>Show Certificate</translation>
    </message>
    <message id="project.lan.sameNetworkHint">
        <source>Scan the code or open the address on a device connected to the same network.</source>
        <translation>Scan the code or open the address on a device connected to the same network.</translation>
    </message>
    <message id="project.lan.saveCertificate">
        <source>Save Certificate As…</source>
        <translation>Save Certificate As…</translation>
    </message>
    <message id="project.lan.title">
        <source>Open on Another Device</source>
        <translation>Open on Another Device</translation>
    </message>
    <message id="project.lifecycle.error.title">
        <source>Project Error</source>
        <translation>Project Error</translation>
    </message>
    <message id="project.logs.copy">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="project.logs.empty.title">
        <source>No Log Entries</source>
        <translation>No Log Entries</translation>
    </message>
    <message id="project.logs.error.title">
        <source>Cannot Read the Log</source>
        <translation>Cannot Read the Log</translation>
    </message>
    <message id="project.logs.error.unreadable">
        <source>The log could not be read.</source>
        <translation>The log could not be read.</translation>
    </message>
    <message id="project.logs.refresh">
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message id="project.logs.service">
        <source>Service</source>
        <translation>Service</translation>
    </message>
    <message id="project.logs.service.app">
        <source>Application</source>
        <translation>Application</translation>
    </message>
    <message id="project.logs.service.database">
        <source>Database</source>
        <translation>Database</translation>
    </message>
    <message id="project.logs.service.https">
        <source>HTTPS</source>
        <translation>HTTPS</translation>
    </message>
    <message id="project.logs.service.node">
        <source>Node.js</source>
        <translation>Node.js</translation>
    </message>
    <message id="project.ports.database">
        <source>DB :%1</source>
        <translation>DB :%1</translation>
    </message>
    <message id="project.ports.host">
        <source>:%1</source>
        <translation>:%1</translation>
    </message>
    <message id="project.ports.https">
        <source>🔒 :%1</source>
        <translation>🔒 :%1</translation>
    </message>
    <message id="project.remove.confirmation.action">
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message id="project.remove.confirmation.message">
        <source>The project leaves the list, and its containers and their data are deleted. The project folder and its files stay where they are.</source>
        <translation>The project leaves the list, and its containers and their data are deleted. The project folder and its files stay where they are.</translation>
    </message>
    <message id="project.remove.confirmation.title">
        <source>Remove This Project?</source>
        <translation>Remove This Project?</translation>
    </message>
    <message id="project.resources.disk">
        <source>Disk space used</source>
        <translation>Disk space used</translation>
    </message>
    <message id="project.resources.memory">
        <source>Memory reserved</source>
        <translation>Memory reserved</translation>
    </message>
    <message id="project.resources.services">
        <source>Running services</source>
        <translation>Running services</translation>
    </message>
    <message id="project.runtime.tryAgain">
        <source>Try Again</source>
        <translation>Try Again</translation>
    </message>
    <message id="project.runtime.unavailable.title">
        <source>Tavolen Runtime is not available</source>
        <translation>Tavolen Runtime is not available</translation>
    </message>
    <message id="project.settings.domain">
        <source>Local domain</source>
        <translation>Local domain</translation>
    </message>
    <message id="project.settings.folder">
        <source>Folder</source>
        <translation>Folder</translation>
    </message>
    <message id="project.settings.lanAccess">
        <source>Allow access from the local network</source>
        <translation>Allow access from the local network</translation>
    </message>
    <message id="project.settings.name">
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message id="project.settings.remove">
        <source>Remove Project</source>
        <translation>Remove Project</translation>
    </message>
    <message id="project.settings.restartHint">
        <source>Saving restarts the project so that the changes take effect.</source>
        <translation>Saving restarts the project so that the changes take effect.</translation>
    </message>
    <message id="project.settings.save">
        <source>Save</source>
        <translation>Save</translation>
    </message>
    <message id="project.settings.saveAndRestart">
        <source>Save and Restart</source>
        <translation>Save and Restart</translation>
    </message>
    <message id="project.settings.state">
        <source>State</source>
        <translation>State</translation>
    </message>
    <message id="project.settings.stopRequired">
        <source>Stop the project before changing these settings.</source>
        <translation>Stop the project before changing these settings.</translation>
    </message>
    <message id="project.settings.title">
        <source>Project Settings</source>
        <translation>Project Settings</translation>
    </message>
    <message id="project.settings.waitForProject">
        <source>Wait until the project has finished starting or stopping.</source>
        <translation>Wait until the project has finished starting or stopping.</translation>
    </message>
    <message id="project.state.failed">
        <source>Failed</source>
        <translation>Failed</translation>
    </message>
    <message id="project.state.running">
        <source>Running</source>
        <translation>Running</translation>
    </message>
    <message id="project.state.starting">
        <source>Starting…</source>
        <translation>Starting…</translation>
    </message>
    <message id="project.state.stopped">
        <source>Stopped</source>
        <translation>Stopped</translation>
    </message>
    <message id="project.state.stopping">
        <source>Stopping…</source>
        <translation>Stopping…</translation>
    </message>
    <message id="runtime.tavolen.error.notInstalled">
        <source>Tavolen Runtime is not installed.</source>
        <translation>Tavolen Runtime is not installed.</translation>
    </message>
    <message id="service.apache.name">
        <source>Apache</source>
        <translation>Apache</translation>
    </message>
    <message id="service.mariadb.name">
        <source>MariaDB</source>
        <translation>MariaDB</translation>
    </message>
    <message id="service.mysql.name">
        <source>MySQL</source>
        <translation>MySQL</translation>
    </message>
    <message id="service.nginx.name">
        <source>nginx</source>
        <translation>nginx</translation>
    </message>
    <message id="service.node.name">
        <source>Node.js</source>
        <translation>Node.js</translation>
    </message>
    <message id="service.openLiteSpeed.name">
        <source>OpenLiteSpeed</source>
        <translation>OpenLiteSpeed</translation>
    </message>
    <message id="service.php.name">
        <source>PHP</source>
        <translation>PHP</translation>
    </message>
    <message id="service.postgresql.name">
        <source>PostgreSQL</source>
        <translation>PostgreSQL</translation>
    </message>
    <message id="settings.language">
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message id="settings.language.english">
        <source>English</source>
        <translation>English</translation>
    </message>
    <message id="settings.language.interfaceLanguage">
        <source>Interface language</source>
        <translation>Interface language</translation>
    </message>
    <message id="settings.language.system">
        <source>System language</source>
        <translation>System language</translation>
    </message>
    <message id="settings.language.ukrainian">
        <source>Українська</source>
        <translation>Українська</translation>
    </message>
    <message id="settings.startup">
        <source>Startup</source>
        <translation>Startup</translation>
    </message>
    <message id="settings.startup.approvalRequired">
        <source>Waiting for your approval in the system settings.</source>
        <translation>Waiting for your approval in the system settings.</translation>
    </message>
    <message id="settings.startup.launchAtLogin">
        <source>Open Tavolen at login</source>
        <translation>Open Tavolen at login</translation>
    </message>
    <message id="settings.startup.openLoginItems">
        <source>Open Startup Settings</source>
        <translation>Open Startup Settings</translation>
    </message>
    <message id="sidebar.environments">
        <source>Environments</source>
        <translation>Environments</translation>
    </message>
    <message id="sidebar.projects">
        <source>Projects</source>
        <translation>Projects</translation>
    </message>
    <message id="sidebar.settings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="storage.cache.confirm.message">
        <source>Downloaded images, root file-system templates and prepared environments will be removed. Your projects and their databases are kept.</source>
        <translation>Downloaded images, root file-system templates and prepared environments will be removed. Your projects and their databases are kept.</translation>
    </message>
    <message id="storage.cache.confirm.title">
        <source>Remove the reusable cache?</source>
        <translation>Remove the reusable cache?</translation>
    </message>
    <message id="storage.cache.error.inUse">
        <source>The cache is in use. Stop all projects and wait until no environment is being prepared, then try again.</source>
        <translation>The cache is in use. Stop all projects and wait until no environment is being prepared, then try again.</translation>
    </message>
    <message id="storage.cache.remove">
        <source>Remove Reusable Cache</source>
        <translation>Remove Reusable Cache</translation>
    </message>
    <message id="storage.cache.remove.description">
        <source>Removes downloaded images, templates and prepared environments. They are downloaded and prepared again when a project needs them.</source>
        <translation>Removes downloaded images, templates and prepared environments. They are downloaded and prepared again when a project needs them.</translation>
    </message>
    <message id="storage.categories">
        <source>Categories</source>
        <translation>Categories</translation>
    </message>
    <message id="storage.cleanup">
        <source>Clean Up</source>
        <translation>Clean Up</translation>
    </message>
    <message id="storage.https">
        <source>HTTPS proxy</source>
        <translation>HTTPS proxy</translation>
    </message>
    <message id="storage.images">
        <source>Images</source>
        <translation>Images</translation>
    </message>
    <message id="storage.other">
        <source>Runtime and logs</source>
        <translation>Runtime and logs</translation>
    </message>
    <message id="storage.projects">
        <source>Project leftovers</source>
        <translation>Project leftovers</translation>
    </message>
    <message id="storage.projects.remove">
        <source>Remove Project Leftovers</source>
        <translation>Remove Project Leftovers</translation>
    </message>
    <message id="storage.projects.remove.description">
        <source>Removes the containers of projects that are no longer in your projects list, with their databases.</source>
        <translation>Removes the containers of projects that are no longer in your projects list, with their databases.</translation>
    </message>
    <message id="storage.summary">
        <source>Runtime Storage</source>
        <translation>Runtime Storage</translation>
    </message>
    <message id="storage.templates">
        <source>Templates and environments</source>
        <translation>Templates and environments</translation>
    </message>
    <message id="storage.total">
        <source>Total</source>
        <translation>Total</translation>
    </message>
</context>
</TS>
