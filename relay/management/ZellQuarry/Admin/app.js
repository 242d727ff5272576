// The operators' page: sign-in, six tabs of lists over the admin API, ticket
// replies and release records. Everything the server sends is inserted as
// text; nothing here builds markup from strings.
'use strict';

(() => {
  const { t, language } = window.ZellQuarryAdminI18n;
  const $ = (id) => document.getElementById(id);
  const pageSize = 50;

  const state = {
    csrf: '',
    tab: 'users',
    offset: 0,
    accountFilter: '',
    openTicket: null,
    busy: false,
    // ticket ID -> the reply request sent but not confirmed
    pendingReplies: new Map(),
    // { key: the form fields' text, request: the release request }
    pendingRelease: null,
  };

  const names = {
    status: {
      open: '待处理', inProgress: '处理中', resolved: '已解决',
      authorized: '已授权', revoked: '已撤销', expired: '已过期',
    },
    payment: {
      unverified: '未验证', free: '免费', trial: '试用', paid: '已付费', refunded: '已退款', expired: '已过期',
    },
    platform: { mac: 'Mac', iphone: 'iPhone', ipad: 'iPad', server: '服务器' },
    channel: {
      inAppUpdate: '应用内更新', development: '开发版', testFlight: 'TestFlight', appStore: 'App Store',
      production: '正式版',
    },
    edgeState: { ok: '正常', unstable: '不稳定', down: '不可用', unknown: '未知' },
    edgeError: { timeout: '超时', connect: '无法连接', tls: 'TLS 错误', http: '响应无效', response: '响应无效' },
  };

  // An unmapped code shows as itself, except a payment state, which shows
  // as an unverified one.
  function label(kind, code) {
    const text = Object.hasOwn(names[kind], code) ? names[kind][code] : undefined;
    if (text !== undefined) return t(text);
    return kind === 'payment' ? t(names.payment.unverified) : String(code);
  }

  const errorTexts = {
    'invalid-credentials': '管理员凭据不正确。',
    'sign-in-required': '请重新登录。',
    'rate-limited': '尝试次数过多，请稍后再试。',
    'not-found': '未找到该记录。',
    'invalid-csrf': '会话已失效，请刷新页面。',
    conflict: '该请求与已保存的内容冲突。',
    'invalid-release': '版本记录无效。',
    'history-release': '版本历史中的记录不能删除。',
  };
  const failedText = '操作失败。';
  const unavailableText = '服务暂时不可用。';

  const tabs = {
    users: ['注册用户', '已注册的账户及其付款状态。'],
    devices: ['设备与配对', '已登记的设备以及它们之间的配对。'],
    connections: ['连接记录', '控制端与被控端之间的连接尝试。'],
    tickets: ['支持工单', '用户的支持请求与客服回复。'],
    releases: ['版本记录', '服务器与各应用的发布记录。'],
    edges: ['接入点状态', '从本服务检查各接入点的可用性。'],
  };

  // ---- the one request function

  async function request(method, route, body) {
    const init = { method, credentials: 'same-origin', redirect: 'error', headers: {} };
    if (method === 'POST') {
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-CSRF-Token'] = state.csrf;
      init.body = JSON.stringify(body);
    }
    let response;
    let data;
    try {
      response = await fetch('/admin/api/' + route, init);
      data = await response.json();
    } catch {
      throw new Error(t(unavailableText));
    }
    if (!response.ok) {
      const code = data !== null && typeof data === 'object' && typeof data.error === 'string' ? data.error : '';
      const error = new Error(t(Object.hasOwn(errorTexts, code) ? errorTexts[code] : failedText));
      error.status = response.status;
      if (response.status === 401) {
        showSignedOut();
        // The first visit asks for its session; a refusal there is no news.
        if (route !== 'session') notice(error.message);
      }
      throw error;
    }
    return data;
  }

  // ---- small DOM helpers: text only

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function stacked(top, bottom) {
    const cell = el('td');
    cell.append(el('div', '', top), el('div', 'muted', bottom));
    return cell;
  }

  function textCell(text) {
    return el('td', '', text);
  }

  function timeCell(ms) {
    return el('td', 'time', time(ms));
  }

  function badge(kind, code) {
    const cell = el('td');
    cell.append(el('span', 'state state-' + String(code), label(kind, code)));
    return cell;
  }

  function button(text, onClick, className) {
    const b = el('button', className || '', text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function table(headers, rows) {
    if (rows.length === 0) return el('p', 'empty', t('没有记录。'));
    const out = el('table');
    const head = el('tr');
    for (const h of headers) head.append(el('th', '', h === '' ? '' : t(h)));
    const thead = el('thead');
    thead.append(head);
    const tbody = el('tbody');
    tbody.append(...rows);
    out.append(thead, tbody);
    return out;
  }

  const dateFormat = new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' });
  function time(ms) {
    return typeof ms === 'number' && ms > 0 ? dateFormat.format(new Date(ms)) : '—';
  }

  function notice(text) {
    $('notice').textContent = text || '';
  }

  function detailNotice(text) {
    $('detail-notice').textContent = text || '';
  }

  // Once signed out, the sign-in view's message stands: later failures of
  // calls still under way are not news.
  function report(error, where) {
    if (state.csrf !== '') (where || notice)(error.message);
  }

  function resetReplyForm() {
    $('reply').value = '';
    $('reply').disabled = false;
    $('reply-status').disabled = false;
  }

  // ---- views

  function showSignedOut() {
    state.csrf = '';
    state.accountFilter = '';
    state.openTicket = null;
    state.pendingReplies.clear();
    state.pendingRelease = null;
    $('release-form').reset();
    resetReplyForm();
    if ($('detail').open) $('detail').close();
    $('detail-content').replaceChildren();
    $('list').replaceChildren();
    $('pairing-list').replaceChildren();
    $('pending').textContent = '';
    $('workspace').hidden = true;
    $('logout').hidden = true;
    $('refresh').hidden = true;
    $('login').hidden = false;
  }

  function showSignedIn(csrf) {
    state.csrf = csrf;
    $('login').hidden = true;
    $('workspace').hidden = false;
    $('logout').hidden = false;
    $('refresh').hidden = false;
    load();
    loadSummary();
  }

  function query() {
    const q = new URLSearchParams();
    q.set('offset', String(state.offset));
    q.set('accountID', state.accountFilter);
    q.set('status', $('status').value);
    q.set('search', $('search').value);
    q.set('platform', $('platform').value);
    return '?' + q.toString();
  }

  function setUpTab() {
    const tab = state.tab;
    for (const b of document.querySelectorAll('[data-tab]')) b.classList.toggle('selected', b.dataset.tab === tab);
    $('title').textContent = t(tabs[tab][0]);
    $('subtitle').textContent = t(tabs[tab][1]);
    $('search').hidden = tab !== 'users';
    $('status').hidden = tab !== 'tickets';
    $('platform').hidden = tab !== 'releases';
    $('add-release').hidden = tab !== 'releases';
    $('clear-filter').hidden = state.accountFilter === '' || tab === 'releases' || tab === 'edges';
    $('pairings').hidden = tab !== 'devices';
  }

  function setPager(count, enabled) {
    $('previous').disabled = !enabled || state.offset === 0;
    $('next').disabled = !enabled || count < pageSize;
    $('page').textContent = String(Math.floor(state.offset / pageSize) + 1);
  }

  async function load() {
    if (state.busy || state.csrf === '') return;
    state.busy = true;
    $('refresh').disabled = true;
    try {
      setUpTab();
      if (state.tab === 'edges') {
        await loadEdges();
      } else {
        await loadList();
      }
      if (state.csrf !== '') notice('');
    } catch (error) {
      report(error);
    } finally {
      state.busy = false;
      $('refresh').disabled = false;
    }
  }

  async function loadList() {
    const tab = state.tab;
    const items = await request('GET', tab + query());
    let count = items.length;
    if (tab === 'devices') {
      const pairings = await request('GET', 'pairings' + query());
      if (state.csrf === '') return;
      $('pairing-list').replaceChildren(pairingTable(pairings));
      count = Math.max(count, pairings.length);
    }
    // Signed out meanwhile: the lists stay empty.
    if (state.csrf === '') return;
    $('list').replaceChildren(listTable(tab, items));
    $('summary').textContent = state.accountFilter !== '' && tab !== 'releases'
      ? t('当前列表按用户筛选。') : t('每页最多 50 条记录。');
    setPager(count, true);
  }

  function listTable(tab, items) {
    switch (tab) {
      case 'users':
        return table(['用户', '电子邮件', '国家/地区', '付款状态', '最后更新', ''], items.map(userRow));
      case 'devices':
        return table(['设备', '账户 ID', '平台', '应用版本', '最近出现'], items.map(deviceRow));
      case 'connections':
        return table(['创建时间', '控制端', '被控端', '结果', '应答耗时'], items.map(connectionRow));
      case 'tickets':
        return table(['主题', '状态', '账户 ID', '最后更新', ''], items.map(ticketRow));
      default:
        return table(['发布时间', '平台', '版本', '更新说明', '渠道', '修订版本', ''], items.map(releaseRow));
    }
  }

  function userRow(u) {
    const row = el('tr');
    const country = u.country === '' ? t('未知') : u.country;
    const source = u.countrySource === 'unknown' ? t('无可靠来源') : u.countrySource;
    const action = el('td');
    action.append(button(t('详情'), () => openUser(u)));
    row.append(stacked(u.name, u.accountID), textCell(u.email), stacked(country, source),
      badge('payment', u.paymentState), timeCell(u.updatedAt), action);
    return row;
  }

  function deviceRow(d) {
    const row = el('tr');
    row.append(stacked(d.name, d.deviceID), textCell(d.accountID), stacked(d.platform, d.osVersion),
      textCell(d.appVersion), timeCell(d.lastSeen));
    return row;
  }

  function pairingTable(pairings) {
    return table(['被控设备', '控制设备', '状态', '创建时间'], pairings.map((p) => {
      const row = el('tr');
      row.append(stacked(p.hostDeviceID, p.ownerAccountID), stacked(p.controllerDeviceID, p.controllerAccountID),
        badge('status', p.status), timeCell(p.createdAt));
      return row;
    }));
  }

  function connectionRow(c) {
    const row = el('tr');
    let result;
    if (c.answeredAt) result = t('已应答');
    else if (Date.now() - c.createdAt < 60000) result = t('等待中');
    else result = t('未应答');
    const delay = c.answeredAt ? ((c.answeredAt - c.createdAt) / 1000).toFixed(1) + ' s' : '—';
    row.append(timeCell(c.createdAt),
      stacked(c.controllerName || c.controllerDeviceID, [c.controllerUser, c.controllerAccountID].filter(Boolean).join(' · ')),
      stacked(c.hostName || c.hostDeviceID, [c.hostUser, c.hostAccountID].filter(Boolean).join(' · ')),
      textCell(result), textCell(delay));
    return row;
  }

  function ticketRow(k) {
    const row = el('tr');
    const action = el('td');
    action.append(button(t('查看并回复'), () => openTicket(k.id)));
    row.append(stacked(k.subject, k.id), badge('status', k.status), textCell(k.accountID),
      timeCell(k.updatedAt), action);
    return row;
  }

  function releaseRow(r) {
    const row = el('tr');
    const notes = el('td');
    const list = el('ul', 'notes');
    for (const n of r.notes) list.append(el('li', '', n));
    notes.append(list);
    const action = el('td');
    if (r.source === 'admin') action.append(button(t('删除'), () => deleteRelease(r.id), 'danger'));
    row.append(timeCell(r.releasedAt), textCell(label('platform', r.platform)), textCell(r.version), notes,
      textCell(label('channel', r.channel)), textCell(r.revision || '—'), action);
    return row;
  }

  async function loadEdges() {
    const view = await request('GET', 'edges');
    if (state.csrf === '') return;
    $('summary').textContent = t('每分钟检查一次。');
    setPager(0, false);
    if (!view.configured) {
      const text = view.configError ? '接入点列表配置无效，检查已停用。' : '未配置接入点检查。';
      $('list').replaceChildren(el('p', 'empty', t(text)));
      return;
    }
    const rows = view.edges.map((e) => {
      const row = el('tr');
      const availability = e.samples > 0 ? (e.availability * 100).toFixed(1) + '%' : '—';
      const lastError = el('td');
      if (e.lastError) lastError.append(el('div', '', label('edgeError', e.lastError)), el('div', 'muted', time(e.lastErrorAt)));
      else lastError.textContent = '—';
      const strip = el('td');
      const samples = el('div', 'strip');
      for (const s of e.recent) {
        const mark = el('span', s.ok ? 'sample' : 'sample failed');
        const detail = s.ok ? s.ms + ' ms' : label('edgeError', s.error);
        mark.title = time(s.at) + ' · ' + (s.ok ? t('成功') : t('失败')) + ' · ' + detail;
        samples.append(mark);
      }
      strip.append(samples);
      row.append(textCell(e.name), badge('edgeState', e.state), textCell(e.latencyMs ? e.latencyMs + ' ms' : '—'),
        textCell(availability), timeCell(e.lastOkAt), lastError, strip);
      return row;
    });
    $('list').replaceChildren(table(['名称', '状态', '最新延迟', '24 小时可用率', '最近成功', '最近错误', '最近样本'], rows));
  }

  async function loadSummary() {
    if (state.csrf === '') return;
    try {
      const s = await request('GET', 'summary');
      $('pending').textContent = s.pendingTickets > 0 ? String(s.pendingTickets) : '';
    } catch (error) {
      report(error);
    }
  }

  // ---- the detail dialog

  function openDialog(title, form) {
    $('detail-title').textContent = t(title);
    detailNotice('');
    $('reply-form').hidden = form !== 'reply';
    $('release-form').hidden = form !== 'release';
    if (!$('detail').open) $('detail').showModal();
  }

  function fields(pairs) {
    const list = el('dl');
    for (const [name, value] of pairs) list.append(el('dt', '', t(name)), el('dd', '', value));
    return list;
  }

  function openUser(u) {
    state.openTicket = null;
    const actions = el('div', 'actions');
    for (const [text, tab] of [['查看设备', 'devices'], ['查看连接记录', 'connections'], ['查看工单', 'tickets']]) {
      actions.append(button(t(text), () => {
        state.accountFilter = u.accountID;
        $('detail').close();
        chooseTab(tab);
      }));
    }
    $('detail-content').replaceChildren(fields([
      ['账户 ID', u.accountID],
      ['电子邮件', u.email + ' ' + t('（未验证）')],
      ['国家/地区', u.country === '' ? t('未知') : u.country],
      ['付款状态', label('payment', u.paymentState)],
      ['注册时间', time(u.createdAt)],
    ]), actions);
    openDialog('用户详情', '');
  }

  async function openTicket(id) {
    state.openTicket = id;
    $('detail-content').replaceChildren();
    resetReplyForm();
    openDialog('工单详情', 'reply');
    await showTicket(id);
  }

  async function showTicket(id) {
    let ticket;
    try {
      ticket = await request('GET', 'ticket?id=' + encodeURIComponent(id));
    } catch (error) {
      report(error, detailNotice);
      return;
    }
    if (state.openTicket !== id) return;
    const messages = el('div', 'messages');
    for (const m of ticket.messages || []) {
      const staff = m.sender === 'staff';
      const message = el('div', staff ? 'message staff' : 'message user');
      message.append(el('div', 'muted', (staff ? t('ZellQuarry 客服') : t('客户')) + ' · ' + time(m.createdAt)),
        el('p', 'bubble', m.body));
      messages.append(message);
    }
    $('detail-content').replaceChildren(fields([
      ['主题', ticket.subject],
      ['状态', label('status', ticket.status)],
      ['账户 ID', ticket.accountID],
      ['设备 ID', ticket.deviceID],
      ['创建时间', time(ticket.createdAt)],
    ]), el('h3', '', t('消息')), messages);
    showReplyForm(ticket);
  }

  function showReplyForm(ticket) {
    const pending = state.pendingReplies.get(ticket.id);
    $('reply').value = pending ? pending.body : '';
    $('reply-status').value = pending ? pending.status : ticket.status === 'open' ? 'inProgress' : ticket.status;
    $('reply').disabled = Boolean(pending);
    $('reply-status').disabled = Boolean(pending);
    if (pending) detailNotice(t('上次发送未确认，再次发送将重发同一条回复。'));
  }

  // A lost answer must not add a second message: the stored request is
  // re-sent unchanged, with its request ID, until the server confirms it.
  async function sendReply(event) {
    event.preventDefault();
    const id = state.openTicket;
    if (id === null) return;
    let reply = state.pendingReplies.get(id);
    if (!reply) {
      reply = { id, requestID: crypto.randomUUID(), body: $('reply').value.trim(), status: $('reply-status').value };
      state.pendingReplies.set(id, reply);
    }
    try {
      await request('POST', 'reply', reply);
    } catch (error) {
      if (state.csrf === '') return;
      $('reply').value = reply.body;
      $('reply-status').value = reply.status;
      $('reply').disabled = true;
      $('reply-status').disabled = true;
      detailNotice(error.message);
      return;
    }
    state.pendingReplies.delete(id);
    resetReplyForm();
    await showTicket(id);
    load();
    loadSummary();
  }

  // ---- release records

  function localMinute(date) {
    const two = (n) => String(n).padStart(2, '0');
    return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate()) + 'T' +
      two(date.getHours()) + ':' + two(date.getMinutes());
  }

  function openReleaseForm() {
    state.openTicket = null;
    $('detail-content').replaceChildren();
    if ($('release-time').value === '') $('release-time').value = localMinute(new Date());
    openDialog('添加版本记录', 'release');
  }

  function releaseFields() {
    return {
      platform: $('release-platform').value,
      version: $('release-version').value.trim(),
      channel: $('release-channel').value,
      revision: $('release-revision').value.trim().toLowerCase(),
      releasedAt: new Date($('release-time').value).getTime(),
      notes: $('release-notes').value.split('\n').map((line) => line.trim()).filter((line) => line !== ''),
    };
  }

  // The request ID stays while the fields' text is unchanged, so a retry
  // after a lost answer stores no duplicate; changed fields are a new record.
  async function saveRelease(event) {
    event.preventDefault();
    const key = JSON.stringify(['release-platform', 'release-version', 'release-channel', 'release-revision',
      'release-time', 'release-notes'].map((id) => $(id).value));
    if (state.pendingRelease === null || state.pendingRelease.key !== key) {
      state.pendingRelease = { key, request: { requestID: crypto.randomUUID(), ...releaseFields() } };
    }
    try {
      await request('POST', 'release', state.pendingRelease.request);
    } catch (error) {
      report(error, detailNotice);
      return;
    }
    state.pendingRelease = null;
    $('release-form').reset();
    $('detail').close();
    load();
  }

  async function deleteRelease(id) {
    if (!window.confirm(t('确定删除这条版本记录吗？'))) return;
    try {
      await request('POST', 'release-delete', { id });
    } catch (error) {
      report(error);
      return;
    }
    load();
  }

  // ---- navigation

  function chooseTab(tab) {
    state.tab = tab;
    state.offset = 0;
    load();
  }

  function restart() {
    state.offset = 0;
    load();
  }

  async function signIn(event) {
    event.preventDefault();
    try {
      const answer = await request('POST', 'login', { password: $('password').value });
      $('password').value = '';
      notice('');
      showSignedIn(answer.csrf);
    } catch (error) {
      notice(error.message);
    }
  }

  async function signOut() {
    try {
      await request('POST', 'logout', {});
    } catch (error) {
      report(error);
      return;
    }
    notice('');
    showSignedOut();
  }

  for (const b of document.querySelectorAll('[data-tab]')) b.addEventListener('click', () => chooseTab(b.dataset.tab));
  $('login-form').addEventListener('submit', signIn);
  $('logout').addEventListener('click', signOut);
  $('refresh').addEventListener('click', () => {
    load();
    loadSummary();
  });
  $('previous').addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - pageSize);
    load();
  });
  $('next').addEventListener('click', () => {
    state.offset += pageSize;
    load();
  });
  $('status').addEventListener('change', restart);
  $('platform').addEventListener('change', restart);
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') restart();
  });
  $('clear-filter').addEventListener('click', () => {
    state.accountFilter = '';
    restart();
  });
  $('add-release').addEventListener('click', openReleaseForm);
  $('close-detail').addEventListener('click', () => $('detail').close());
  $('detail').addEventListener('close', () => {
    state.openTicket = null;
  });
  $('reply-form').addEventListener('submit', sendReply);
  $('release-form').addEventListener('submit', saveRelease);

  setInterval(() => {
    if (state.csrf === '') return;
    if (!$('detail').open && document.visibilityState === 'visible') load();
    loadSummary();
  }, 30000);

  request('GET', 'session').then((answer) => showSignedIn(answer.csrf), (error) => {
    showSignedOut();
    if (error.status !== 401) notice(error.message);
  });
})();
