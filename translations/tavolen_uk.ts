<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="uk_UA">
<context>
    <name></name>
    <message id="common.cancel">
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message id="common.done">
        <source>Done</source>
        <translation>Готово</translation>
    </message>
    <message id="common.ok">
        <source>OK</source>
        <translation>Гаразд</translation>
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
        <translation>HTTPS із локально виданими сертифікатами</translation>
    </message>
    <message id="environment.capabilities.isolated">
        <source>Runs in isolated containers</source>
        <translation>Працює в ізольованих контейнерах</translation>
    </message>
    <message id="environment.capabilities.title">
        <source>Capabilities</source>
        <translation>Можливості</translation>
    </message>
    <message id="environment.create.action">
        <source>Create</source>
        <translation>Створити</translation>
    </message>
    <message id="environment.create.configuration">
        <source>Configuration</source>
        <translation>Конфігурація</translation>
    </message>
    <message id="environment.create.error.busy">
        <source>Another environment is being prepared. Try again when it is ready.</source>
        <translation>Уже готується інше середовище. Спробуйте ще раз, коли воно буде готове.</translation>
    </message>
    <message id="environment.create.error.invalid">
        <source>This environment uses a component or a version that Tavolen does not support.</source>
        <translation>Це середовище використовує компонент або версію, яких Tavolen не підтримує.</translation>
    </message>
    <message id="environment.create.error.title">
        <source>Could Not Create the Environment</source>
        <translation>Не вдалося створити середовище</translation>
    </message>
    <message id="environment.create.newAction">
        <source>New Environment</source>
        <translation>Нове середовище</translation>
    </message>
    <message id="environment.create.phpVersion">
        <source>PHP %1</source>
        <translation>PHP %1</translation>
    </message>
    <message id="environment.create.progress">
        <source>Preparing environment…</source>
        <translation>Підготовка середовища…</translation>
    </message>
    <message id="environment.create.thirdPartyNotice">
        <source>The images of these components are downloaded from their publishers the first time the environment is prepared.</source>
        <translation>Образи цих компонентів завантажуються від їхніх видавців під час першої підготовки середовища.</translation>
    </message>
    <message id="environment.create.title">
        <source>New Environment</source>
        <translation>Нове середовище</translation>
    </message>
    <message id="environment.custom.name">
        <source>Custom Environment</source>
        <translation>Власне середовище</translation>
    </message>
    <message id="environment.image.application">
        <source>Application</source>
        <translation>Застосунок</translation>
    </message>
    <message id="environment.image.capacity">
        <source>Capacity</source>
        <translation>Місткість</translation>
    </message>
    <message id="environment.image.database">
        <source>Database</source>
        <translation>База даних</translation>
    </message>
    <message id="environment.image.path">
        <source>Location</source>
        <translation>Розташування</translation>
    </message>
    <message id="environment.image.reveal">
        <source>Show in File Manager</source>
        <translation>Показати у файловому менеджері</translation>
    </message>
    <message id="environment.image.size">
        <source>Size on disk</source>
        <translation>Розмір на диску</translation>
    </message>
    <message id="environment.image.title">
        <source>Local Image</source>
        <translation>Локальний образ</translation>
    </message>
    <message id="environment.list.empty.description">
        <source>Create an environment to prepare its services for your projects.</source>
        <translation>Створіть середовище, щоб підготувати його служби для ваших проєктів.</translation>
    </message>
    <message id="environment.list.empty.title">
        <source>No Environments Yet</source>
        <translation>Середовищ ще немає</translation>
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
        <translation>Виберіть середовище у списку, щоб переглянути його служби та образи дисків.</translation>
    </message>
    <message id="environment.selection.empty.title">
        <source>No Environment Selected</source>
        <translation>Середовище не вибрано</translation>
    </message>
    <message id="environment.services.title">
        <source>Services</source>
        <translation>Служби</translation>
    </message>
    <message id="environment.status.available">
        <source>Ready</source>
        <translation>Готове</translation>
    </message>
    <message id="environment.status.availableDescription">
        <source>Ready for new projects</source>
        <translation>Готове для нових проєктів</translation>
    </message>
    <message id="environment.status.creating">
        <source>Preparing</source>
        <translation>Готується</translation>
    </message>
    <message id="format.bytes.bytes" numerus="yes">
        <source>%n bytes</source>
        <translation>
            <numerusform>%n байт</numerusform>
            <numerusform>%n байти</numerusform>
            <numerusform>%n байтів</numerusform>
        </translation>
    </message>
    <message id="format.bytes.gigabytes">
        <source>%1 GB</source>
        <translation>%1 ГБ</translation>
    </message>
    <message id="format.bytes.kilobytes">
        <source>%1 KB</source>
        <translation>%1 КБ</translation>
    </message>
    <message id="format.bytes.megabytes">
        <source>%1 MB</source>
        <translation>%1 МБ</translation>
    </message>
    <message id="format.bytes.terabytes">
        <source>%1 TB</source>
        <translation>%1 ТБ</translation>
    </message>
    <message id="format.bytes.zero">
        <source>Zero KB</source>
        <translation>0 КБ</translation>
    </message>
    <message id="menu.exit">
        <source>Quit Tavolen</source>
        <translation>Вийти з Tavolen</translation>
    </message>
    <message id="project.builder.database">
        <source>Database</source>
        <translation>База даних</translation>
    </message>
    <message id="project.builder.database.none">
        <source>None</source>
        <translation>Без бази даних</translation>
    </message>
    <message id="project.builder.node">
        <source>Include Node.js</source>
        <translation>Додати Node.js</translation>
    </message>
    <message id="project.builder.php">
        <source>PHP</source>
        <translation>PHP</translation>
    </message>
    <message id="project.builder.webServer">
        <source>Web server</source>
        <translation>Вебсервер</translation>
    </message>
    <message id="runtime.tavolen.error.notInstalled">
        <source>Tavolen Runtime is not installed.</source>
        <translation>Середовище виконання Tavolen не встановлено.</translation>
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
        <translation>Мова</translation>
    </message>
    <message id="settings.language.english">
        <source>English</source>
        <translation>English</translation>
    </message>
    <message id="settings.language.interfaceLanguage">
        <source>Interface language</source>
        <translation>Мова інтерфейсу</translation>
    </message>
    <message id="settings.language.system">
        <source>System language</source>
        <translation>Мова системи</translation>
    </message>
    <message id="settings.language.ukrainian">
        <source>Українська</source>
        <translation>Українська</translation>
    </message>
    <message id="settings.startup">
        <source>Startup</source>
        <translation>Запуск</translation>
    </message>
    <message id="settings.startup.approvalRequired">
        <source>Waiting for your approval in the system settings.</source>
        <translation>Очікує вашого схвалення в налаштуваннях системи.</translation>
    </message>
    <message id="settings.startup.launchAtLogin">
        <source>Open Tavolen at login</source>
        <translation>Відкривати Tavolen під час входу в систему</translation>
    </message>
    <message id="settings.startup.openLoginItems">
        <source>Open Startup Settings</source>
        <translation>Відкрити налаштування запуску</translation>
    </message>
    <message id="sidebar.environments">
        <source>Environments</source>
        <translation>Середовища</translation>
    </message>
    <message id="sidebar.projects">
        <source>Projects</source>
        <translation>Проєкти</translation>
    </message>
    <message id="sidebar.settings">
        <source>Settings</source>
        <translation>Налаштування</translation>
    </message>
    <message id="storage.cache.confirm.message">
        <source>Downloaded images, root file-system templates and prepared environments will be removed. Your projects and their databases are kept.</source>
        <translation>Буде вилучено завантажені образи, шаблони кореневих файлових систем і підготовлені середовища. Ваші проєкти та їхні бази даних залишаться.</translation>
    </message>
    <message id="storage.cache.confirm.title">
        <source>Remove the reusable cache?</source>
        <translation>Вилучити кеш?</translation>
    </message>
    <message id="storage.cache.error.inUse">
        <source>The cache is in use. Stop all projects and wait until no environment is being prepared, then try again.</source>
        <translation>Кеш використовується. Зупиніть усі проєкти й дочекайтеся, поки жодне середовище не готуватиметься, а тоді спробуйте ще раз.</translation>
    </message>
    <message id="storage.cache.remove">
        <source>Remove Reusable Cache</source>
        <translation>Вилучити кеш</translation>
    </message>
    <message id="storage.cache.remove.description">
        <source>Removes downloaded images, templates and prepared environments. They are downloaded and prepared again when a project needs them.</source>
        <translation>Вилучає завантажені образи, шаблони та підготовлені середовища. Їх буде завантажено й підготовлено знову, коли вони знадобляться проєкту.</translation>
    </message>
    <message id="storage.categories">
        <source>Categories</source>
        <translation>Категорії</translation>
    </message>
    <message id="storage.cleanup">
        <source>Clean Up</source>
        <translation>Очищення</translation>
    </message>
    <message id="storage.https">
        <source>HTTPS proxy</source>
        <translation>HTTPS-проксі</translation>
    </message>
    <message id="storage.images">
        <source>Images</source>
        <translation>Образи</translation>
    </message>
    <message id="storage.other">
        <source>Runtime and logs</source>
        <translation>Середовище виконання та журнали</translation>
    </message>
    <message id="storage.projects">
        <source>Project leftovers</source>
        <translation>Залишки проєктів</translation>
    </message>
    <message id="storage.projects.remove">
        <source>Remove Project Leftovers</source>
        <translation>Вилучити залишки проєктів</translation>
    </message>
    <message id="storage.projects.remove.description">
        <source>Removes the containers of projects that are no longer in your projects list, with their databases.</source>
        <translation>Вилучає контейнери проєктів, яких більше немає у вашому списку, разом з їхніми базами даних.</translation>
    </message>
    <message id="storage.summary">
        <source>Runtime Storage</source>
        <translation>Сховище середовища виконання</translation>
    </message>
    <message id="storage.templates">
        <source>Templates and environments</source>
        <translation>Шаблони та середовища</translation>
    </message>
    <message id="storage.total">
        <source>Total</source>
        <translation>Усього</translation>
    </message>
</context>
</TS>
