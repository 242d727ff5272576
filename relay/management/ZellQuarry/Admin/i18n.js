// The page's translations. The page is written in Simplified Chinese; each
// row holds one source text and its translation in every other catalog, so
// no catalog can lack a text. The global is published, frozen, only after
// the static document has been translated.
'use strict';

(() => {
  // Row layout after the source text.
  const languages = ['en', 'de', 'es', 'fr', 'it', 'ja', 'ko', 'pt', 'ru', 'zh-Hant'];
  const rows = [
    ["ZellQuarry 管理控制台", "ZellQuarry admin console", "ZellQuarry-Verwaltungskonsole", "Consola de administración de ZellQuarry", "Console d'administration ZellQuarry", "Console di amministrazione ZellQuarry", "ZellQuarry 管理コンソール", "ZellQuarry 관리 콘솔", "Console de administração do ZellQuarry", "Консоль администратора ZellQuarry", "ZellQuarry 管理主控台"],
    ["管理控制台", "Admin console", "Verwaltungskonsole", "Consola de administración", "Console d'administration", "Console di amministrazione", "管理コンソール", "관리 콘솔", "Console de administração", "Консоль администратора", "管理主控台"],
    ["刷新", "Refresh", "Aktualisieren", "Actualizar", "Actualiser", "Aggiorna", "更新", "새로 고침", "Atualizar", "Обновить", "重新整理"],
    ["退出登录", "Sign out", "Abmelden", "Cerrar sesión", "Se déconnecter", "Esci", "サインアウト", "로그아웃", "Sair", "Выйти", "登出"],
    ["管理员登录", "Administrator sign-in", "Anmeldung für Administratoren", "Inicio de sesión del administrador", "Connexion administrateur", "Accesso amministratore", "管理者サインイン", "관리자 로그인", "Login do administrador", "Вход администратора", "管理員登入"],
    ["请输入服务器上管理员凭据文件中的凭据。", "Enter the credential from the admin credential file on the server.", "Geben Sie die Zugangsdaten aus der Administrator-Datei auf dem Server ein.", "Introduzca la credencial del archivo de credenciales de administrador del servidor.", "Saisissez l'identifiant du fichier d'identifiants administrateur du serveur.", "Inserisci la credenziale del file delle credenziali di amministratore sul server.", "サーバー上の管理者資格情報ファイルにある資格情報を入力してください。", "서버의 관리자 자격 증명 파일에 있는 자격 증명을 입력하세요.", "Digite a credencial do arquivo de credenciais de administrador no servidor.", "Введите учётные данные из файла учётных данных администратора на сервере.", "請輸入伺服器上管理員憑證檔案中的憑證。"],
    ["管理员凭据", "Admin credential", "Administrator-Zugangsdaten", "Credencial de administrador", "Identifiant administrateur", "Credenziale di amministratore", "管理者資格情報", "관리자 자격 증명", "Credencial de administrador", "Учётные данные администратора", "管理員憑證"],
    ["至少 32 个字符", "At least 32 characters", "Mindestens 32 Zeichen", "Al menos 32 caracteres", "Au moins 32 caractères", "Almeno 32 caratteri", "32 文字以上", "32자 이상", "Pelo menos 32 caracteres", "Не менее 32 символов", "至少 32 個字元"],
    ["登录", "Sign in", "Anmelden", "Iniciar sesión", "Se connecter", "Accedi", "サインイン", "로그인", "Entrar", "Войти", "登入"],
    ["分区", "Sections", "Bereiche", "Secciones", "Sections", "Sezioni", "セクション", "섹션", "Seções", "Разделы", "分區"],
    ["用户", "Users", "Benutzer", "Usuarios", "Utilisateurs", "Utenti", "ユーザー", "사용자", "Usuários", "Пользователи", "使用者"],
    ["设备", "Devices", "Geräte", "Dispositivos", "Appareils", "Dispositivi", "デバイス", "기기", "Dispositivos", "Устройства", "裝置"],
    ["连接记录", "Connections", "Verbindungen", "Conexiones", "Connexions", "Connessioni", "接続記録", "연결 기록", "Conexões", "Подключения", "連線紀錄"],
    ["工单", "Tickets", "Tickets", "Incidencias", "Tickets", "Ticket", "チケット", "티켓", "Chamados", "Обращения", "工單"],
    ["版本记录", "Releases", "Versionen", "Versiones", "Versions", "Versioni", "リリース", "릴리스", "Versões", "Выпуски", "版本紀錄"],
    ["接入点", "Entry points", "Zugangspunkte", "Puntos de acceso", "Points d'entrée", "Punti di accesso", "エントリポイント", "진입점", "Pontos de entrada", "Точки входа", "接入點"],
    ["注册用户", "Registered users", "Registrierte Benutzer", "Usuarios registrados", "Utilisateurs inscrits", "Utenti registrati", "登録ユーザー", "등록된 사용자", "Usuários registrados", "Зарегистрированные пользователи", "註冊使用者"],
    ["已注册的账户及其付款状态。", "Registered accounts and their payment state.", "Registrierte Konten und ihr Zahlungsstatus.", "Cuentas registradas y su estado de pago.", "Comptes inscrits et leur état de paiement.", "Account registrati e il loro stato di pagamento.", "登録済みアカウントと支払い状況。", "등록된 계정과 결제 상태입니다.", "Contas registradas e seu estado de pagamento.", "Зарегистрированные учётные записи и состояние оплаты.", "已註冊的帳戶及其付款狀態。"],
    ["按姓名、电子邮件或账户 ID 搜索", "Search by name, e-mail or account ID", "Nach Name, E-Mail oder Konto-ID suchen", "Buscar por nombre, correo o ID de cuenta", "Rechercher par nom, e-mail ou ID de compte", "Cerca per nome, e-mail o ID account", "名前、メール、アカウント ID で検索", "이름, 이메일 또는 계정 ID로 검색", "Pesquisar por nome, e-mail ou ID da conta", "Поиск по имени, e-mail или ID учётной записи", "依姓名、電子郵件或帳戶 ID 搜尋"],
    ["搜索", "Search", "Suchen", "Buscar", "Rechercher", "Cerca", "検索", "검색", "Pesquisar", "Поиск", "搜尋"],
    ["工单状态", "Ticket status", "Ticketstatus", "Estado de la incidencia", "État du ticket", "Stato del ticket", "チケットの状態", "티켓 상태", "Status do chamado", "Статус обращения", "工單狀態"],
    ["全部状态", "All statuses", "Alle Status", "Todos los estados", "Tous les états", "Tutti gli stati", "すべての状態", "모든 상태", "Todos os status", "Все статусы", "全部狀態"],
    ["待处理", "Open", "Offen", "Abierta", "Ouvert", "Aperto", "未対応", "열림", "Aberto", "Открыто", "待處理"],
    ["处理中", "In progress", "In Bearbeitung", "En curso", "En cours", "In lavorazione", "対応中", "처리 중", "Em andamento", "В работе", "處理中"],
    ["已解决", "Resolved", "Gelöst", "Resuelta", "Résolu", "Risolto", "解決済み", "해결됨", "Resolvido", "Решено", "已解決"],
    ["平台", "Platform", "Plattform", "Plataforma", "Plateforme", "Piattaforma", "プラットフォーム", "플랫폼", "Plataforma", "Платформа", "平台"],
    ["全部平台", "All platforms", "Alle Plattformen", "Todas las plataformas", "Toutes les plateformes", "Tutte le piattaforme", "すべてのプラットフォーム", "모든 플랫폼", "Todas as plataformas", "Все платформы", "全部平台"],
    ["服务器", "Server", "Server", "Servidor", "Serveur", "Server", "サーバー", "서버", "Servidor", "Сервер", "伺服器"],
    ["清除用户筛选", "Clear user filter", "Benutzerfilter entfernen", "Quitar filtro de usuario", "Effacer le filtre utilisateur", "Rimuovi filtro utente", "ユーザーの絞り込みを解除", "사용자 필터 지우기", "Limpar filtro de usuário", "Сбросить фильтр пользователя", "清除使用者篩選"],
    ["添加版本记录", "Add release", "Version hinzufügen", "Añadir versión", "Ajouter une version", "Aggiungi versione", "リリースを追加", "릴리스 추가", "Adicionar versão", "Добавить выпуск", "新增版本紀錄"],
    ["配对", "Pairings", "Kopplungen", "Emparejamientos", "Appairages", "Abbinamenti", "ペアリング", "페어링", "Pareamentos", "Сопряжения", "配對"],
    ["翻页", "Pages", "Seiten", "Páginas", "Pages", "Pagine", "ページ送り", "페이지", "Páginas", "Страницы", "翻頁"],
    ["上一页", "Previous", "Zurück", "Anterior", "Précédent", "Precedente", "前へ", "이전", "Anterior", "Назад", "上一頁"],
    ["下一页", "Next", "Weiter", "Siguiente", "Suivant", "Successivo", "次へ", "다음", "Próxima", "Далее", "下一頁"],
    ["关闭", "Close", "Schließen", "Cerrar", "Fermer", "Chiudi", "閉じる", "닫기", "Fechar", "Закрыть", "關閉"],
    ["回复", "Reply", "Antwort", "Respuesta", "Réponse", "Risposta", "返信", "답장", "Resposta", "Ответ", "回覆"],
    ["状态", "Status", "Status", "Estado", "État", "Stato", "状態", "상태", "Status", "Статус", "狀態"],
    ["发送回复", "Send reply", "Antwort senden", "Enviar respuesta", "Envoyer la réponse", "Invia risposta", "返信を送信", "답장 보내기", "Enviar resposta", "Отправить ответ", "送出回覆"],
    ["版本", "Version", "Version", "Versión", "Version", "Versione", "バージョン", "버전", "Versão", "Версия", "版本"],
    ["渠道", "Channel", "Kanal", "Canal", "Canal", "Canale", "チャネル", "채널", "Canal", "Канал", "管道"],
    ["应用内更新", "In-app update", "In-App-Update", "Actualización en la app", "Mise à jour intégrée", "Aggiornamento in-app", "アプリ内アップデート", "앱 내 업데이트", "Atualização no app", "Обновление в приложении", "App 內更新"],
    ["开发版", "Development", "Entwicklung", "Desarrollo", "Développement", "Sviluppo", "開発版", "개발 버전", "Desenvolvimento", "Разработка", "開發版"],
    ["正式版", "Production", "Produktion", "Producción", "Production", "Produzione", "製品版", "정식 버전", "Produção", "Рабочая версия", "正式版"],
    ["修订版本", "Revision", "Revision", "Revisión", "Révision", "Revisione", "リビジョン", "리비전", "Revisão", "Ревизия", "修訂版本"],
    ["发布时间", "Release time", "Veröffentlichung", "Fecha de publicación", "Date de publication", "Data di rilascio", "リリース日時", "릴리스 시각", "Data de lançamento", "Время выпуска", "發佈時間"],
    ["更新说明（每行一条）", "Release notes (one per line)", "Versionshinweise (einer pro Zeile)", "Notas de la versión (una por línea)", "Notes de version (une par ligne)", "Note di rilascio (una per riga)", "リリースノート（1 行に 1 項目）", "릴리스 노트(한 줄에 하나)", "Notas da versão (uma por linha)", "Примечания к выпуску (по одному в строке)", "更新說明（每行一條）"],
    ["控制台添加的记录可以删除；版本历史中的记录只会随新的部署而改变。", "Records added in the console can be deleted; records of the release history change only with a new deployment.", "Hier hinzugefügte Einträge können gelöscht werden; Einträge des Versionsverlaufs ändern sich nur mit einer neuen Bereitstellung.", "Los registros añadidos en la consola se pueden eliminar; los del historial de versiones solo cambian con un nuevo despliegue.", "Les entrées ajoutées dans la console peuvent être supprimées ; celles de l'historique des versions ne changent qu'avec un nouveau déploiement.", "I record aggiunti nella console si possono eliminare; quelli della cronologia delle versioni cambiano solo con un nuovo rilascio.", "コンソールで追加した記録は削除できます。リリース履歴の記録は新しいデプロイでのみ変わります。", "콘솔에서 추가한 기록은 삭제할 수 있으며, 릴리스 기록의 항목은 새 배포로만 바뀝니다.", "Registros adicionados no console podem ser excluídos; os do histórico de versões só mudam com uma nova implantação.", "Записи, добавленные в консоли, можно удалить; записи истории выпусков меняются только с новым развёртыванием.", "主控台新增的紀錄可以刪除；版本歷史中的紀錄只會隨新的部署而改變。"],
    ["保存", "Save", "Speichern", "Guardar", "Enregistrer", "Salva", "保存", "저장", "Salvar", "Сохранить", "儲存"],
    ["已授权", "Authorized", "Autorisiert", "Autorizado", "Autorisé", "Autorizzato", "承認済み", "승인됨", "Autorizado", "Разрешено", "已授權"],
    ["已撤销", "Revoked", "Widerrufen", "Revocado", "Révoqué", "Revocato", "取り消し済み", "취소됨", "Revogado", "Отозвано", "已撤銷"],
    ["已过期", "Expired", "Abgelaufen", "Caducado", "Expiré", "Scaduto", "期限切れ", "만료됨", "Expirado", "Истекло", "已過期"],
    ["未验证", "Unverified", "Nicht bestätigt", "Sin verificar", "Non vérifié", "Non verificato", "未確認", "미확인", "Não verificado", "Не подтверждено", "未驗證"],
    ["免费", "Free", "Kostenlos", "Gratis", "Gratuit", "Gratuito", "無料", "무료", "Gratuito", "Бесплатно", "免費"],
    ["试用", "Trial", "Testphase", "Prueba", "Essai", "Prova", "試用", "체험", "Teste", "Пробный период", "試用"],
    ["已付费", "Paid", "Bezahlt", "Pagado", "Payé", "Pagato", "支払い済み", "결제됨", "Pago", "Оплачено", "已付費"],
    ["已退款", "Refunded", "Erstattet", "Reembolsado", "Remboursé", "Rimborsato", "返金済み", "환불됨", "Reembolsado", "Возвращено", "已退款"],
    ["正常", "OK", "In Ordnung", "Correcto", "Normal", "Regolare", "正常", "정상", "Normal", "В норме", "正常"],
    ["不稳定", "Unstable", "Instabil", "Inestable", "Instable", "Instabile", "不安定", "불안정", "Instável", "Нестабильно", "不穩定"],
    ["不可用", "Down", "Ausgefallen", "Caído", "Hors service", "Non disponibile", "停止", "중단됨", "Fora do ar", "Недоступно", "無法使用"],
    ["未知", "Unknown", "Unbekannt", "Desconocido", "Inconnu", "Sconosciuto", "不明", "알 수 없음", "Desconhecido", "Неизвестно", "未知"],
    ["超时", "Time-out", "Zeitüberschreitung", "Tiempo agotado", "Délai dépassé", "Tempo scaduto", "タイムアウト", "시간 초과", "Tempo esgotado", "Тайм-аут", "逾時"],
    ["无法连接", "Cannot connect", "Keine Verbindung", "Sin conexión", "Connexion impossible", "Connessione non riuscita", "接続できません", "연결할 수 없음", "Sem conexão", "Нет соединения", "無法連線"],
    ["TLS 错误", "TLS error", "TLS-Fehler", "Error de TLS", "Erreur TLS", "Errore TLS", "TLS エラー", "TLS 오류", "Erro de TLS", "Ошибка TLS", "TLS 錯誤"],
    ["响应无效", "Invalid answer", "Ungültige Antwort", "Respuesta no válida", "Réponse non valide", "Risposta non valida", "無効な応答", "잘못된 응답", "Resposta inválida", "Недопустимый ответ", "回應無效"],
    ["管理员凭据不正确。", "The admin credential is not correct.", "Die Administrator-Zugangsdaten sind falsch.", "La credencial de administrador no es correcta.", "L'identifiant administrateur est incorrect.", "La credenziale di amministratore non è corretta.", "管理者資格情報が正しくありません。", "관리자 자격 증명이 올바르지 않습니다.", "A credencial de administrador está incorreta.", "Неверные учётные данные администратора.", "管理員憑證不正確。"],
    ["请重新登录。", "Please sign in again.", "Bitte melden Sie sich erneut an.", "Vuelva a iniciar sesión.", "Veuillez vous reconnecter.", "Accedi di nuovo.", "もう一度サインインしてください。", "다시 로그인하세요.", "Entre novamente.", "Войдите снова.", "請重新登入。"],
    ["尝试次数过多，请稍后再试。", "Too many attempts; try again later.", "Zu viele Versuche, bitte später erneut versuchen.", "Demasiados intentos; inténtelo más tarde.", "Trop de tentatives, réessayez plus tard.", "Troppi tentativi, riprova più tardi.", "試行回数が多すぎます。しばらくしてからもう一度お試しください。", "시도 횟수가 너무 많습니다. 나중에 다시 시도하세요.", "Tentativas demais; tente novamente mais tarde.", "Слишком много попыток, повторите позже.", "嘗試次數過多，請稍後再試。"],
    ["未找到该记录。", "The record was not found.", "Der Eintrag wurde nicht gefunden.", "No se encontró el registro.", "L'entrée est introuvable.", "Record non trovato.", "記録が見つかりません。", "기록을 찾을 수 없습니다.", "O registro não foi encontrado.", "Запись не найдена.", "找不到該紀錄。"],
    ["会话已失效，请刷新页面。", "The session check failed; reload the page.", "Die Sitzungsprüfung ist fehlgeschlagen, bitte laden Sie die Seite neu.", "La comprobación de la sesión falló; recargue la página.", "La vérification de session a échoué, rechargez la page.", "Verifica della sessione non riuscita, ricarica la pagina.", "セッションの確認に失敗しました。ページを再読み込みしてください。", "세션 확인에 실패했습니다. 페이지를 새로 고치세요.", "A verificação da sessão falhou; recarregue a página.", "Проверка сеанса не удалась, обновите страницу.", "工作階段已失效，請重新整理頁面。"],
    ["该请求与已保存的内容冲突。", "The request conflicts with what is stored.", "Die Anfrage widerspricht dem gespeicherten Inhalt.", "La solicitud entra en conflicto con lo guardado.", "La requête est en conflit avec le contenu enregistré.", "La richiesta è in conflitto con quanto salvato.", "要求が保存済みの内容と矛盾しています。", "요청이 저장된 내용과 충돌합니다.", "A solicitação conflita com o conteúdo salvo.", "Запрос противоречит сохранённым данным.", "該請求與已儲存的內容衝突。"],
    ["版本记录无效。", "The release record is not valid.", "Der Versionseintrag ist ungültig.", "El registro de versión no es válido.", "L'entrée de version n'est pas valide.", "Il record di versione non è valido.", "リリース記録が無効です。", "릴리스 기록이 올바르지 않습니다.", "O registro de versão é inválido.", "Запись о выпуске недопустима.", "版本紀錄無效。"],
    ["版本历史中的记录不能删除。", "Records of the release history cannot be deleted.", "Einträge des Versionsverlaufs können nicht gelöscht werden.", "Los registros del historial de versiones no se pueden eliminar.", "Les entrées de l'historique des versions ne peuvent pas être supprimées.", "I record della cronologia delle versioni non si possono eliminare.", "リリース履歴の記録は削除できません。", "릴리스 기록의 항목은 삭제할 수 없습니다.", "Registros do histórico de versões não podem ser excluídos.", "Записи истории выпусков нельзя удалить.", "版本歷史中的紀錄不能刪除。"],
    ["操作失败。", "The operation failed.", "Der Vorgang ist fehlgeschlagen.", "La operación falló.", "L'opération a échoué.", "Operazione non riuscita.", "操作に失敗しました。", "작업에 실패했습니다.", "A operação falhou.", "Операция не выполнена.", "操作失敗。"],
    ["服务暂时不可用。", "The service is temporarily unavailable.", "Der Dienst ist vorübergehend nicht verfügbar.", "El servicio no está disponible temporalmente.", "Le service est temporairement indisponible.", "Il servizio non è al momento disponibile.", "サービスは一時的に利用できません。", "서비스를 일시적으로 사용할 수 없습니다.", "O serviço está temporariamente indisponível.", "Служба временно недоступна.", "服務暫時無法使用。"],
    ["设备与配对", "Devices and pairings", "Geräte und Kopplungen", "Dispositivos y emparejamientos", "Appareils et appairages", "Dispositivi e abbinamenti", "デバイスとペアリング", "기기 및 페어링", "Dispositivos e pareamentos", "Устройства и сопряжения", "裝置與配對"],
    ["已登记的设备以及它们之间的配对。", "Registered devices and the pairings between them.", "Registrierte Geräte und ihre Kopplungen untereinander.", "Dispositivos registrados y los emparejamientos entre ellos.", "Appareils enregistrés et leurs appairages.", "Dispositivi registrati e i loro abbinamenti.", "登録済みデバイスとその間のペアリング。", "등록된 기기와 기기 간 페어링입니다.", "Dispositivos registrados e os pareamentos entre eles.", "Зарегистрированные устройства и сопряжения между ними.", "已登記的裝置以及它們之間的配對。"],
    ["控制端与被控端之间的连接尝试。", "Connection attempts between controllers and hosts.", "Verbindungsversuche zwischen steuernden und gesteuerten Geräten.", "Intentos de conexión entre controladores y equipos controlados.", "Tentatives de connexion entre contrôleurs et hôtes.", "Tentativi di connessione tra controllori e host.", "操作側と被操作側の接続試行。", "제어 기기와 호스트 간의 연결 시도입니다.", "Tentativas de conexão entre controladores e hosts.", "Попытки подключения между управляющими и управляемыми устройствами.", "控制端與被控端之間的連線嘗試。"],
    ["支持工单", "Support tickets", "Support-Tickets", "Incidencias de soporte", "Tickets d'assistance", "Ticket di assistenza", "サポートチケット", "지원 티켓", "Chamados de suporte", "Обращения в поддержку", "支援工單"],
    ["用户的支持请求与客服回复。", "Users' support requests and staff replies.", "Support-Anfragen der Benutzer und Antworten des Teams.", "Solicitudes de soporte de los usuarios y respuestas del equipo.", "Demandes d'assistance des utilisateurs et réponses de l'équipe.", "Richieste di assistenza degli utenti e risposte del team.", "ユーザーのサポート依頼とスタッフの返信。", "사용자의 지원 요청과 직원 답장입니다.", "Pedidos de suporte dos usuários e respostas da equipe.", "Обращения пользователей и ответы поддержки.", "使用者的支援請求與客服回覆。"],
    ["服务器与各应用的发布记录。", "Release records of the server and the apps.", "Versionseinträge des Servers und der Apps.", "Registros de versiones del servidor y de las apps.", "Versions publiées du serveur et des applications.", "Record di rilascio del server e delle app.", "サーバーと各アプリのリリース記録。", "서버와 각 앱의 릴리스 기록입니다.", "Registros de versões do servidor e dos apps.", "Записи о выпусках сервера и приложений.", "伺服器與各 App 的發佈紀錄。"],
    ["接入点状态", "Entry point status", "Status der Zugangspunkte", "Estado de los puntos de acceso", "État des points d'entrée", "Stato dei punti di accesso", "エントリポイントの状態", "진입점 상태", "Status dos pontos de entrada", "Состояние точек входа", "接入點狀態"],
    ["从本服务检查各接入点的可用性。", "Availability of each entry point, checked from this service.", "Erreichbarkeit der Zugangspunkte, von diesem Dienst aus geprüft.", "Disponibilidad de cada punto de acceso, comprobada desde este servicio.", "Disponibilité de chaque point d'entrée, vérifiée depuis ce service.", "Disponibilità di ogni punto di accesso, verificata da questo servizio.", "このサービスから確認した各エントリポイントの可用性。", "이 서비스에서 확인한 각 진입점의 가용성입니다.", "Disponibilidade de cada ponto de entrada, verificada a partir deste serviço.", "Доступность точек входа, проверяемая этой службой.", "從本服務檢查各接入點的可用性。"],
    ["没有记录。", "No records.", "Keine Einträge.", "No hay registros.", "Aucune entrée.", "Nessun record.", "記録はありません。", "기록이 없습니다.", "Nenhum registro.", "Записей нет.", "沒有紀錄。"],
    ["当前列表按用户筛选。", "This list is filtered by user.", "Diese Liste ist nach Benutzer gefiltert.", "Esta lista está filtrada por usuario.", "Cette liste est filtrée par utilisateur.", "Questo elenco è filtrato per utente.", "この一覧はユーザーで絞り込まれています。", "이 목록은 사용자로 필터링되었습니다.", "Esta lista está filtrada por usuário.", "Список отфильтрован по пользователю.", "目前列表依使用者篩選。"],
    ["每页最多 50 条记录。", "At most 50 records a page.", "Höchstens 50 Einträge pro Seite.", "Como máximo 50 registros por página.", "Au plus 50 entrées par page.", "Al massimo 50 record per pagina.", "1 ページに最大 50 件。", "페이지당 최대 50개입니다.", "No máximo 50 registros por página.", "Не более 50 записей на странице.", "每頁最多 50 筆紀錄。"],
    ["电子邮件", "E-mail", "E-Mail", "Correo electrónico", "E-mail", "E-mail", "メール", "이메일", "E-mail", "E-mail", "電子郵件"],
    ["国家/地区", "Country or region", "Land oder Region", "País o región", "Pays ou région", "Paese o regione", "国・地域", "국가/지역", "País ou região", "Страна или регион", "國家/地區"],
    ["付款状态", "Payment state", "Zahlungsstatus", "Estado de pago", "État du paiement", "Stato del pagamento", "支払い状況", "결제 상태", "Estado do pagamento", "Состояние оплаты", "付款狀態"],
    ["最后更新", "Last update", "Zuletzt geändert", "Última actualización", "Dernière mise à jour", "Ultimo aggiornamento", "最終更新", "마지막 업데이트", "Última atualização", "Последнее изменение", "最後更新"],
    ["账户 ID", "Account ID", "Konto-ID", "ID de cuenta", "ID de compte", "ID account", "アカウント ID", "계정 ID", "ID da conta", "ID учётной записи", "帳戶 ID"],
    ["应用版本", "App version", "App-Version", "Versión de la app", "Version de l'application", "Versione dell'app", "アプリのバージョン", "앱 버전", "Versão do app", "Версия приложения", "App 版本"],
    ["最近出现", "Last seen", "Zuletzt gesehen", "Visto por última vez", "Vu pour la dernière fois", "Ultima attività", "最終確認", "마지막 확인", "Visto pela última vez", "Последняя активность", "最近出現"],
    ["创建时间", "Created", "Erstellt", "Creado", "Créé", "Creato", "作成日時", "생성 시각", "Criado em", "Создано", "建立時間"],
    ["控制端", "Controller", "Steuerndes Gerät", "Controlador", "Contrôleur", "Controllore", "操作側", "제어 기기", "Controlador", "Управляющее", "控制端"],
    ["被控端", "Host", "Gesteuertes Gerät", "Equipo controlado", "Hôte", "Host", "被操作側", "호스트", "Host", "Управляемое", "被控端"],
    ["结果", "Result", "Ergebnis", "Resultado", "Résultat", "Esito", "結果", "결과", "Resultado", "Результат", "結果"],
    ["应答耗时", "Answer time", "Antwortzeit", "Tiempo de respuesta", "Délai de réponse", "Tempo di risposta", "応答時間", "응답 시간", "Tempo de resposta", "Время ответа", "回應耗時"],
    ["主题", "Subject", "Betreff", "Asunto", "Objet", "Oggetto", "件名", "제목", "Assunto", "Тема", "主旨"],
    ["更新说明", "Release notes", "Versionshinweise", "Notas de la versión", "Notes de version", "Note di rilascio", "リリースノート", "릴리스 노트", "Notas da versão", "Примечания к выпуску", "更新說明"],
    ["无可靠来源", "No reliable source", "Keine verlässliche Quelle", "Sin fuente fiable", "Aucune source fiable", "Nessuna fonte affidabile", "信頼できる情報源なし", "신뢰할 수 있는 출처 없음", "Sem fonte confiável", "Нет надёжного источника", "無可靠來源"],
    ["详情", "Details", "Details", "Detalles", "Détails", "Dettagli", "詳細", "상세 정보", "Detalhes", "Подробнее", "詳細資料"],
    ["被控设备", "Host device", "Gesteuertes Gerät", "Dispositivo controlado", "Appareil hôte", "Dispositivo host", "被操作デバイス", "호스트 기기", "Dispositivo host", "Управляемое устройство", "被控裝置"],
    ["控制设备", "Controller device", "Steuerndes Gerät", "Dispositivo controlador", "Appareil contrôleur", "Dispositivo controllore", "操作デバイス", "제어 기기", "Dispositivo controlador", "Управляющее устройство", "控制裝置"],
    ["已应答", "Answered", "Beantwortet", "Respondido", "Répondu", "Risposto", "応答済み", "응답함", "Respondido", "Отвечено", "已回應"],
    ["等待中", "Waiting", "Wartet", "En espera", "En attente", "In attesa", "待機中", "대기 중", "Aguardando", "Ожидание", "等待中"],
    ["未应答", "Not answered", "Nicht beantwortet", "Sin respuesta", "Sans réponse", "Senza risposta", "未応答", "응답 없음", "Sem resposta", "Без ответа", "未回應"],
    ["查看并回复", "View and reply", "Ansehen und antworten", "Ver y responder", "Voir et répondre", "Visualizza e rispondi", "表示して返信", "보기 및 답장", "Ver e responder", "Открыть и ответить", "檢視並回覆"],
    ["删除", "Delete", "Löschen", "Eliminar", "Supprimer", "Elimina", "削除", "삭제", "Excluir", "Удалить", "刪除"],
    ["每分钟检查一次。", "Checks run every minute.", "Prüfungen laufen jede Minute.", "Las comprobaciones se hacen cada minuto.", "Les vérifications ont lieu chaque minute.", "I controlli vengono eseguiti ogni minuto.", "確認は毎分行われます。", "확인은 매분 실행됩니다.", "As verificações são feitas a cada minuto.", "Проверки выполняются каждую минуту.", "每分鐘檢查一次。"],
    ["接入点列表配置无效，检查已停用。", "The entry point list is not valid; checks are off.", "Die Liste der Zugangspunkte ist ungültig, die Prüfungen sind aus.", "La lista de puntos de acceso no es válida; las comprobaciones están desactivadas.", "La liste des points d'entrée n'est pas valide, les vérifications sont désactivées.", "L'elenco dei punti di accesso non è valido, i controlli sono disattivati.", "エントリポイントの一覧が無効なため、確認は停止しています。", "진입점 목록이 올바르지 않아 확인이 꺼져 있습니다.", "A lista de pontos de entrada é inválida; as verificações estão desativadas.", "Список точек входа недопустим, проверки отключены.", "接入點清單設定無效，檢查已停用。"],
    ["未配置接入点检查。", "Entry point checks are not configured.", "Prüfungen der Zugangspunkte sind nicht eingerichtet.", "Las comprobaciones de puntos de acceso no están configuradas.", "Les vérifications des points d'entrée ne sont pas configurées.", "I controlli dei punti di accesso non sono configurati.", "エントリポイントの確認は設定されていません。", "진입점 확인이 구성되지 않았습니다.", "As verificações de pontos de entrada não estão configuradas.", "Проверки точек входа не настроены.", "未設定接入點檢查。"],
    ["成功", "Succeeded", "Erfolgreich", "Correcto", "Réussi", "Riuscito", "成功", "성공", "Sucesso", "Успешно", "成功"],
    ["失败", "Failed", "Fehlgeschlagen", "Fallido", "Échec", "Non riuscito", "失敗", "실패", "Falha", "Сбой", "失敗"],
    ["名称", "Name", "Name", "Nombre", "Nom", "Nome", "名前", "이름", "Nome", "Имя", "名稱"],
    ["最新延迟", "Latest latency", "Letzte Latenz", "Última latencia", "Dernière latence", "Ultima latenza", "最新の遅延", "최근 지연 시간", "Latência mais recente", "Последняя задержка", "最新延遲"],
    ["24 小时可用率", "24-hour availability", "Verfügbarkeit (24 Stunden)", "Disponibilidad en 24 horas", "Disponibilité sur 24 heures", "Disponibilità nelle 24 ore", "24 時間の可用率", "24시간 가용률", "Disponibilidade em 24 horas", "Доступность за 24 часа", "24 小時可用率"],
    ["最近成功", "Last success", "Letzter Erfolg", "Último éxito", "Dernier succès", "Ultimo successo", "最終成功", "마지막 성공", "Último sucesso", "Последний успех", "最近成功"],
    ["最近错误", "Last error", "Letzter Fehler", "Último error", "Dernière erreur", "Ultimo errore", "最終エラー", "마지막 오류", "Último erro", "Последняя ошибка", "最近錯誤"],
    ["最近样本", "Recent samples", "Letzte Messungen", "Muestras recientes", "Mesures récentes", "Campioni recenti", "最近のサンプル", "최근 샘플", "Amostras recentes", "Последние замеры", "最近樣本"],
    ["查看设备", "Show devices", "Geräte anzeigen", "Ver dispositivos", "Voir les appareils", "Mostra dispositivi", "デバイスを表示", "기기 보기", "Ver dispositivos", "Показать устройства", "檢視裝置"],
    ["查看连接记录", "Show connections", "Verbindungen anzeigen", "Ver conexiones", "Voir les connexions", "Mostra connessioni", "接続記録を表示", "연결 기록 보기", "Ver conexões", "Показать подключения", "檢視連線紀錄"],
    ["查看工单", "Show tickets", "Tickets anzeigen", "Ver incidencias", "Voir les tickets", "Mostra ticket", "チケットを表示", "티켓 보기", "Ver chamados", "Показать обращения", "檢視工單"],
    ["（未验证）", "(unverified)", "(nicht bestätigt)", "(sin verificar)", "(non vérifié)", "(non verificato)", "（未確認）", "(미확인)", "(não verificado)", "(не подтверждён)", "（未驗證）"],
    ["注册时间", "Registered", "Registriert", "Registrado", "Inscrit le", "Registrato", "登録日時", "등록 시각", "Registrado em", "Зарегистрирован", "註冊時間"],
    ["用户详情", "User details", "Benutzerdetails", "Detalles del usuario", "Détails de l'utilisateur", "Dettagli utente", "ユーザーの詳細", "사용자 상세 정보", "Detalhes do usuário", "Сведения о пользователе", "使用者詳細資料"],
    ["工单详情", "Ticket details", "Ticketdetails", "Detalles de la incidencia", "Détails du ticket", "Dettagli ticket", "チケットの詳細", "티켓 상세 정보", "Detalhes do chamado", "Сведения об обращении", "工單詳細資料"],
    ["ZellQuarry 客服", "ZellQuarry support", "ZellQuarry-Support", "Soporte de ZellQuarry", "Assistance ZellQuarry", "Assistenza ZellQuarry", "ZellQuarry サポート", "ZellQuarry 지원팀", "Suporte ZellQuarry", "Поддержка ZellQuarry", "ZellQuarry 客服"],
    ["客户", "Customer", "Kunde", "Cliente", "Client", "Cliente", "お客様", "고객", "Cliente", "Клиент", "客戶"],
    ["设备 ID", "Device ID", "Geräte-ID", "ID del dispositivo", "ID de l'appareil", "ID dispositivo", "デバイス ID", "기기 ID", "ID do dispositivo", "ID устройства", "裝置 ID"],
    ["消息", "Messages", "Nachrichten", "Mensajes", "Messages", "Messaggi", "メッセージ", "메시지", "Mensagens", "Сообщения", "訊息"],
    ["上次发送未确认，再次发送将重发同一条回复。", "The last send was not confirmed; sending again re-sends the same reply.", "Das letzte Senden wurde nicht bestätigt; erneutes Senden schickt dieselbe Antwort.", "El último envío no se confirmó; enviar de nuevo reenvía la misma respuesta.", "Le dernier envoi n'a pas été confirmé ; renvoyer envoie la même réponse.", "L'ultimo invio non è stato confermato; inviando di nuovo si reinvia la stessa risposta.", "前回の送信は確認されていません。もう一度送信すると同じ返信を再送します。", "마지막 전송이 확인되지 않았습니다. 다시 보내면 같은 답장을 다시 보냅니다.", "O último envio não foi confirmado; enviar de novo reenvia a mesma resposta.", "Последняя отправка не подтверждена; повторная отправка пошлёт тот же ответ.", "上次送出未確認，再次送出將重送同一則回覆。"],
    ["确定删除这条版本记录吗？", "Delete this release record?", "Diesen Versionseintrag löschen?", "¿Eliminar este registro de versión?", "Supprimer cette entrée de version ?", "Eliminare questo record di versione?", "このリリース記録を削除しますか？", "이 릴리스 기록을 삭제할까요?", "Excluir este registro de versão?", "Удалить эту запись о выпуске?", "確定刪除這筆版本紀錄嗎？"]
  ];

  const catalogs = { 'zh-Hans': new Map() };
  for (const name of languages) catalogs[name] = new Map();
  for (const row of rows) {
    catalogs['zh-Hans'].set(row[0], row[0]);
    languages.forEach((name, i) => catalogs[name].set(row[0], row[i + 1]));
  }

  // The first preferred language that names a catalog wins; else English.
  function catalogFor(tag) {
    const lower = String(tag).toLowerCase();
    if (lower === 'zh-hant' || lower.startsWith('zh-hant-')) return 'zh-Hant';
    for (const region of ['tw', 'hk', 'mo']) {
      const prefix = 'zh-' + region;
      if (lower === prefix || lower.startsWith(prefix + '-')) return 'zh-Hant';
    }
    if (lower === 'zh' || lower.startsWith('zh-')) return 'zh-Hans';
    const primary = lower.split('-')[0];
    return Object.hasOwn(catalogs, primary) ? primary : '';
  }

  function chooseLanguage() {
    const preferred = navigator.languages && navigator.languages.length > 0
      ? navigator.languages : [navigator.language || ''];
    for (const tag of preferred) {
      const name = catalogFor(tag);
      if (name !== '') return name;
    }
    return 'en';
  }

  const language = chooseLanguage();
  const catalog = catalogs[language];

  // The trimmed text is looked up, first in the chosen catalog, then in
  // English; the white space around it is kept.
  function t(text) {
    const source = String(text);
    const trimmed = source.trim();
    if (trimmed === '') return source;
    const found = catalog.has(trimmed) ? catalog.get(trimmed) : catalogs.en.get(trimmed);
    if (found === undefined) return source;
    const start = source.indexOf(trimmed);
    return source.slice(0, start) + found + source.slice(start + trimmed.length);
  }

  document.documentElement.lang = language;
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent !== null && (parent.localName === 'script' || parent.localName === 'style')) continue;
    const translated = t(node.nodeValue);
    if (translated !== node.nodeValue) node.nodeValue = translated;
  }
  for (const attribute of ['placeholder', 'aria-label']) {
    for (const element of document.querySelectorAll('[' + attribute + ']')) {
      element.setAttribute(attribute, t(element.getAttribute(attribute)));
    }
  }

  Object.defineProperty(window, 'ZellQuarryAdminI18n', {
    value: Object.freeze({ language, t }),
    enumerable: true,
  });
})();
