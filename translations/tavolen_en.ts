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
